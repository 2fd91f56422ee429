#include "event_gate.hpp"

#include <algorithm>

namespace corvid::receiver {

EventCallback EventGate::gated(EventCallback on_event, uint64_t mine) {
  return make_event_callback([gate = shared_from_this(), on_event = std::move(on_event), mine](
                                 std::string_view name, const Json& body) { gate->pass(on_event, mine, name, body); });
}

void EventGate::pass(const EventCallback& on_event, uint64_t mine, std::string_view name, const Json& body) {
  const auto me = std::this_thread::get_id();
  {
    // Under the lock that close() moves the generation under: an event either sees the new
    // generation or is counted before close() looks.
    std::lock_guard lock(mutex_);
    if (generation_->load() != mine) return;
    delivering_.push_back(me);
  }
  emit(on_event, name, body);  // never throws
  std::lock_guard lock(mutex_);
  delivering_.erase(std::find(delivering_.begin(), delivering_.end(), me));
  delivered_.notify_all();
}

void EventGate::close() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  generation_->fetch_add(1);
  delivered_.wait(lock, [&] {
    return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id id) { return id == me; });
  });
}

}  // namespace corvid::receiver
