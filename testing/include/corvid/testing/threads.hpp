#pragma once
// The threads of this process, counted in /proc/self/task, for tests that check that every thread
// they caused has ended.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace corvid::testing {

inline std::size_t running_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count at construction, and waiting for it to come back.
class ThreadCount {
 public:
  ThreadCount() : before_(baseline()) {}
  bool back() const { return running_threads() <= before_; }
  bool wait_until_back(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!back()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  // ThreadSanitizer starts a thread of its own at the process's first thread creation and keeps
  // it to the end; one thread made here first puts it into the count.
  static std::size_t baseline() {
    std::thread([] {}).join();
    return running_threads();
  }

  std::size_t before_;
};

}  // namespace corvid::testing
