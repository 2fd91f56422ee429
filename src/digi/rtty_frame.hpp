#pragma once
// Internal: character framing of the RTTY decoder over its mark/space decisions (eight per bit),
// kept apart so that tests can drive it with exact decision patterns.
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvid::digi::detail {

struct RttyFrame {
  enum Kind { kNoStart, kRejected, kAccepted } kind;
  uint8_t code = 0;       // kAccepted: the five bits, first received least significant
  std::size_t used = 0;   // kAccepted: decisions to drop (start, data and part of the stop)
};

// `d` holds at least 62 decisions, oldest first, 1 = mark.
RttyFrame rtty_frame(std::span<const uint8_t> d);

}  // namespace corvid::digi::detail
