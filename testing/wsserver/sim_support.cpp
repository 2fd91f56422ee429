#include "corvid/testing/sim_support.hpp"

namespace corvid::testing {

void ClipCursor::take(std::size_t n, std::vector<int16_t>& out) {
  out.clear();
  while (out.size() < n) {
    if (at_ == clip_.size()) {
      if (!loop_ || clip_.empty()) break;
      at_ = 0;
    }
    const auto count = std::min(n - out.size(), clip_.size() - at_);
    const auto from = clip_.subspan(at_, count);
    out.insert(out.end(), from.begin(), from.end());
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
