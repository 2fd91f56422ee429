#pragma once
// What the receiver's tests collect from its callbacks, from any thread, and wait for.
#include "corvid/receiver/records.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid::receiver {

template <class Item>
class Collected {
 public:
  // Notifies under the lock, so that a waiter that returns (and may end the test) does so only
  // once this call has finished with the object.
  void add(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  std::vector<Item> all() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Waits until `done(all())` holds; false after `timeout`.
  bool wait(const std::function<bool(const std::vector<Item>&)>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(items_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Item> items_;
};

// Events as (name, body).
struct Events {
  Collected<std::pair<std::string, Json>> collected;

  EventFn fn() {
    return [this](std::string_view name, const Json& body) { collected.add({std::string(name), body}); };
  }
  EventCallback callback() { return make_event_callback(fn()); }
  std::vector<Json> named(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [n, body] : collected.all()) {
      if (n == name) out.push_back(body);
    }
    return out;
  }
  std::size_t count() const { return collected.all().size(); }
  // Waits until `done()` holds, looking again after every event.
  bool wait(const std::function<bool()>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    if (done()) return true;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const std::size_t seen = count();
      collected.wait([&](const auto& items) { return items.size() > seen; },
                     std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (done()) return true;
    }
    return false;
  }
};

// Decode records.
struct Decodes {
  Collected<RxDecode> collected;

  DecodeFn fn() {
    return [this](RxDecode d) { collected.add(std::move(d)); };
  }
  DecodeCallback callback() { return make_decode_callback(fn()); }
};

// Callbacks that keep their collector alive, for threads that may call them after the test has
// stopped waiting (events that passed the gate, slot threads).
inline EventFn feeding(std::shared_ptr<Events> events) {
  return [events](std::string_view name, const Json& body) { events->collected.add({std::string(name), body}); };
}
inline DecodeFn feeding(std::shared_ptr<Decodes> decodes) {
  return [decodes](RxDecode d) { decodes->collected.add(std::move(d)); };
}

}  // namespace corvid::receiver
