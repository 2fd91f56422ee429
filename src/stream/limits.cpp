/*
 * Checks a claimed audio rate, words the errors a loop ends with, and tells a flood from a burst
 * with a pile that fills with samples and drains with time.
 */
#include "corvid/stream/limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace corvid::stream {

bool audio_rate_possible(uint32_t rate) { return rate >= kMinAudioRate && rate <= kMaxAudioRate; }

std::string silence_error(std::string_view who, std::chrono::seconds limit) {
  return fmt::format("{} sent nothing for {} s", who, limit.count());
}

// At 12000 Hz the pace is 48000 samples a second and the limit 120000. A stream at 60000 a second
// gains 12000 each second and passes the limit after about 10 s.
bool FloodGuard::count(std::size_t samples, uint32_t rate, util::Clock::Instant at) {
  if (flooded_) return false;
  const double pace = kFloodFactor * static_cast<double>(rate);
  if (last_ && at > *last_) {
    const double drained = pace * std::chrono::duration<double>(at - *last_).count();
    pile_ = std::max(0.0, pile_ - drained);
  }
  // An earlier instant never moves `last_` back, or the same stretch of time would drain the pile
  // twice.
  if (!last_ || at > *last_) last_ = at;
  pile_ += static_cast<double>(samples);
  flooded_ = pile_ > kFloodAllowance * static_cast<double>(rate);
  return !flooded_;
}

std::string FloodGuard::flood_error(std::string_view who, uint32_t rate) {
  return fmt::format("{} sends audio faster than {:g} times its rate of {} Hz", who, kFloodFactor, rate);
}

std::string FloodGuard::line_flood_error(std::string_view who, uint32_t lines_per_second) {
  return fmt::format("{} sends waterfall lines faster than {:g} times its rate of {} a second", who, kFloodFactor,
                     lines_per_second);
}

}  // namespace corvid::stream
