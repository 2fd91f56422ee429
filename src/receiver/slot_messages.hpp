#pragma once
// The messages of one slot already delivered: a slot may be decoded twice (early, and again once
// its audio is complete), and a message found by both passes reaches the caller once.
#include <mutex>
#include <set>
#include <string>

namespace corvid::receiver {

class SlotMessages {
 public:
  // True the first time `text` is offered; the passes may run on several workers at once.
  bool first(const std::string& text) {
    std::lock_guard lock(mutex_);
    return texts_.insert(text).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> texts_;
};

}  // namespace corvid::receiver
