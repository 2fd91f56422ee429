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

// `d` holds at least 62 soft decisions over half-bit windows, oldest first, from −1 (surely
// space) to +1 (surely mark); each rule sums the decisions of a bit, so on hard decisions (±1) it
// counts marks against spaces. `whole_bits` is either empty or as long as `d`, its entries taken over
// windows of a whole bit starting at the same slots: then the half-bit decisions only find the
// start edge, and the start, data and stop bits are judged on the bit-long windows at the best
// of a few alignments.
RttyFrame rtty_frame(std::span<const float> d, std::span<const float> whole_bits = {});
// The same on hard half-bit decisions alone, 1 = mark, 0 = space.
RttyFrame rtty_frame(std::span<const uint8_t> d);

}  // namespace corvid::digi::detail
