/*
 * Blocks the stop signals in the constructing thread, and in threads it starts later, so that they
 * stay pending until wait takes one.
 */
#include "corvid/testing/stop_signals.hpp"

#include <pthread.h>

namespace corvid::testing {

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

int StopSignals::wait() {
  int signal = 0;
  sigwait(&signals_, &signal);
  return signal;
}

}  // namespace corvid::testing
