#pragma once
// The gate a connection's events pass on their way to the caller. Once the connection is stopped
// or replaced, its threads' events are dropped here; and the stop waits for those let through
// just before, so that its final "rx:status" is the last event the caller sees of it.
#include "corvid/receiver/records.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvid::receiver {

class EventGate : public std::enable_shared_from_this<EventGate> {
 public:
  explicit EventGate(std::shared_ptr<std::atomic<uint64_t>> generation) : generation_(std::move(generation)) {}

  // The callback for the connection of generation `mine`: forwards to `on_event` while that is
  // still the current one.
  EventCallback gated(EventCallback on_event, uint64_t mine);

  // Moves the generation on, then waits until no event let through before it is still being
  // delivered on another thread. One being delivered on this thread (a callback that stops the
  // receiver) is not waited for: it cannot end before this call returns.
  void close();

 private:
  void pass(const EventCallback& on_event, uint64_t mine, std::string_view name, const Json& body);

  std::shared_ptr<std::atomic<uint64_t>> generation_;
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::vector<std::thread::id> delivering_;  // one entry per event let through and not yet delivered
};

}  // namespace corvid::receiver
