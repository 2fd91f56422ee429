/*
 * Holds a command until its time is up, SIGINT or SIGTERM arrives, or a caller's check says stop.
 * The constructor blocks both signals, so they stay pending, and wait() then collects one with
 * sigtimedwait instead of a handler. Between short sleeps it asks the check again.
 */
#include "listen_wait.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace corvid::rxbench {

ListenWait::ListenWait() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

WaitOutcome ListenWait::wait(uint64_t seconds, const std::function<bool()>& over) {
  using namespace std::chrono;
  constexpr auto kLook = milliseconds(100);
  // A century is forever here, and keeps the deadline inside the clock's range.
  constexpr uint64_t kForever = 100ull * 365 * 24 * 3600;
  const auto deadline = steady_clock::now() + std::chrono::seconds(std::min(seconds, kForever));
  for (;;) {
    if (over()) {
      return {0, true};
    }
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) {
      return {};
    }
    // The last slice shrinks to the time left, so 250 ms is slept as 100, 100 and about 50. The
    // split below keeps tv_nsec under a second, as sigtimedwait requires.
    const auto slice = duration_cast<nanoseconds>(std::min<steady_clock::duration>(left, kLook));
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(slice.count() / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(slice.count() % 1'000'000'000);
    const int signal = sigtimedwait(&signals_, nullptr, &timeout);
    if (signal > 0) {
      return {signal, false};
    }
    // EAGAIN: the slice passed; EINTR: another signal's handler ran. Either way, look again.
  }
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

}  // namespace corvid::rxbench
