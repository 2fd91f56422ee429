/*
 * Supplies a simulator with audio cut from a clip, with waits bounded by deadlines and with
 * logging that cannot throw into its caller.
 */
#include "corvid/testing/sim_support.hpp"

namespace corvid::testing {

// Hands out lead-in silence, then the clip, then silence up to the end of the cycle when looping.
// With a lead of 100, a clip of 300 and a cycle of 500, position 950 is 850 % 500 = 350 into the
// cycle, so 150 zeros follow. Fewer than n samples in out means that the audio has ended.
void ClipCursor::take(std::size_t n, std::vector<int16_t>& out) {
  out.clear();
  while (out.size() < n) {
    const std::size_t want = n - out.size();
    std::size_t count = 0;
    if (at_ < lead_) {
      count = std::min<uint64_t>(want, lead_ - at_);
      out.insert(out.end(), count, 0);
    } else {
      uint64_t in_cycle = at_ - lead_;
      if (loop_) {
        if (cycle_ == 0) break;
        in_cycle %= cycle_;
      } else if (in_cycle >= clip_.size()) {
        break;
      }
      if (in_cycle < clip_.size()) {
        count = std::min<uint64_t>(want, clip_.size() - in_cycle);
        const auto from = clip_.subspan(in_cycle, count);
        out.insert(out.end(), from.begin(), from.end());
      } else {
        count = std::min<uint64_t>(want, cycle_ - in_cycle);
        out.insert(out.end(), count, 0);
      }
    }
    at_ += count;
  }
}

std::optional<SimClock::time_point> earliest(std::optional<SimClock::time_point> a,
                                             std::optional<SimClock::time_point> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

std::chrono::milliseconds read_wait(std::optional<SimClock::time_point> due) {
  constexpr std::chrono::milliseconds kLongest{10};
  if (!due) return kLongest;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - SimClock::now());
  // Rounded up so as not to wake before the due time: 2.3 ms left gives 3 ms. An overdue time
  // still gives 1 ms, not 0.
  return std::clamp(left, std::chrono::milliseconds(1), kLongest);
}

void call_log(const std::function<void(std::string_view)>& sink, std::string_view line) {
  if (!sink) return;
  try {
    sink(line);
  } catch (...) {
  }
}

}  // namespace corvid::testing
