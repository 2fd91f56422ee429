/*
 * Provides the real clock and one moved by hand, both giving a monotonic instant for measuring
 * intervals and Unix seconds for the time of day. The manual clock keeps these as two nanosecond
 * counters, which advance together.
 */
#include "corvid/util/clock.hpp"

#include <cmath>

namespace corvid::util {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  // A system time before 1970 reads as 0, so callers never see a negative time.
  double unix_seconds() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double seconds = std::chrono::duration<double>(since).count();
    return seconds > 0.0 ? seconds : 0.0;
  }
};

int64_t to_ns(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e9)); }

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Created on the first call and shared by every later caller.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

ManualClock::ManualClock(double unix_seconds) : wall_ns_(to_ns(unix_seconds)) {}

Clock::Instant ManualClock::now() const {
  return Instant(
      std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(mono_ns_.load())));
}

double ManualClock::unix_seconds() const {
  const double seconds = static_cast<double>(wall_ns_.load()) / 1e9;
  return seconds > 0.0 ? seconds : 0.0;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step.count() < 0) {
    return;  // a monotonic clock never runs back
  }
  mono_ns_ += step.count();
  wall_ns_ += step.count();
}

void ManualClock::advance_seconds(double seconds) {
  advance(std::chrono::nanoseconds(to_ns(seconds)));
}

// Moves the wall time alone, even backwards, so intervals measured with `now()` stay as they were.
void ManualClock::set_unix_seconds(double seconds) { wall_ns_ = to_ns(seconds); }

}  // namespace corvid::util
