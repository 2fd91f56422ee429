#pragma once
// Where the library reads the time. Objects that schedule work by time take a clock so that tests
// and replays can drive slot timing and analysis spacing without sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvid::util {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for spacing work (never jumps back).
  virtual Instant now() const = 0;
  // Wall time as seconds since the Unix epoch (fractional); 0 if the clock reads before it.
  virtual double unix_seconds() const = 0;
};

// The machine's steady and system clocks; one shared object.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to. Safe to read from other threads while one thread moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double unix_seconds = 0.0);

  Instant now() const override;
  double unix_seconds() const override;

  // Moves the monotonic and the wall time forward together.
  void advance(std::chrono::nanoseconds step);
  void advance_seconds(double seconds);
  // Sets the wall time alone, as when the system clock is stepped; the monotonic time stays.
  void set_unix_seconds(double seconds);

 private:
  std::atomic<int64_t> mono_ns_{0};
  std::atomic<int64_t> wall_ns_{0};
};

}  // namespace corvid::util
