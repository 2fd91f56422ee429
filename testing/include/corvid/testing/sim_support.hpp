#pragma once
// What the connections of every simulated receiver do alike: pace their streams, wait for their
// client no longer than the next item is due, take the orders a test queued for them, and log.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvid::testing {

using SimClock = std::chrono::steady_clock;

// One item every `interval` from start() on. After a late wake-up the items due meanwhile go out at
// once, so that the average rate holds.
class Pacer {
 public:
  explicit Pacer(std::chrono::milliseconds interval)
      : interval_(std::max(interval, std::chrono::milliseconds(1))) {}
  void start(SimClock::time_point now) {
    running_ = true;
    next_ = now;
  }
  bool running() const { return running_; }
  SimClock::time_point next_due() const { return next_; }
  void advance() { next_ += interval_; }

 private:
  std::chrono::milliseconds interval_;
  bool running_ = false;
  SimClock::time_point next_{};
};

// Where a stream is in the clip it plays: after `lead` samples of silence, and when it loops, one
// pass every `cycle` samples (silence after the clip fills a cycle longer than the clip; a shorter
// one is the clip's length).
class ClipCursor {
 public:
  ClipCursor(std::span<const int16_t> clip, bool loop, std::size_t lead = 0, std::size_t cycle = 0)
      : clip_(clip), loop_(loop), lead_(lead), cycle_(std::max(cycle, clip.size())) {}
  // The next `n` samples into `out` (replacing its contents), starting the clip over at its end
  // when it loops; fewer only at the end of a clip that does not.
  void take(std::size_t n, std::vector<int16_t>& out);
  // A clip that does not loop has been played to its end.
  bool ended() const { return !loop_ && at_ >= lead_ + clip_.size(); }

 private:
  std::span<const int16_t> clip_;
  bool loop_;
  std::size_t lead_;
  std::size_t cycle_;
  uint64_t at_ = 0;  // samples taken so far
};

// The earlier of the instants that exist.
std::optional<SimClock::time_point> earliest(std::optional<SimClock::time_point> a,
                                             std::optional<SimClock::time_point> b);

// How long a connection may wait for its client: until its next item is due, and never more than
// 10 ms, so that what a test orders is carried out promptly too.
std::chrono::milliseconds read_wait(std::optional<SimClock::time_point> due);

// Everything queued for a connection, taken under the simulator's lock.
template <class Order>
std::deque<Order> take_all(std::mutex& mutex, std::deque<Order>& queue) {
  std::deque<Order> taken;
  std::lock_guard lock(mutex);
  taken.swap(queue);
  return taken;
}

// A failing log sink must not end a connection.
void call_log(const std::function<void(std::string_view)>& sink, std::string_view line);

// The same pseudo-random numbers for every waterfall line sequence: 0 to 65535.
class LineNoise {
 public:
  uint32_t next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 16;
  }

 private:
  uint32_t state_ = 1;
};

}  // namespace corvid::testing
