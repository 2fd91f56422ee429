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
  std::size_t start = 0;  // kAccepted: the slot where the start bit's window begins
};

// `d` holds at least 62 soft decisions over half-bit windows, oldest first, from −1 (surely
// space) to +1 (surely mark); each rule sums the decisions of a bit, so on hard decisions (±1) it
// counts marks against spaces. `whole_bits` is either empty or as long as `d`, its entries taken over
// windows of a whole bit starting at the same slots, positive for mark and growing with the
// certainty (the decoder gives the mark tone's power less the space tone's): then the half-bit
// decisions only find the start edge, and the start, data and stop bits are judged on the
// bit-long windows at the best of a few alignments.
RttyFrame rtty_frame(std::span<const float> d, std::span<const float> whole_bits = {});
// The same on hard half-bit decisions alone, 1 = mark, 0 = space.
RttyFrame rtty_frame(std::span<const uint8_t> d);

// The frame that follows an accepted one without a pause, on bit-long windows alone, its start
// bit looked for a slot either side of each of up to three `places` (where the previous frame's
// stop would end, for each stop length that may be in use). Half-bit edges in noise miss or
// misplace many starts that the rhythm of the previous character gives away. kRejected when the
// start there does not read space with a mark stop (the sender paused, or the previous frame was
// false): the edge search takes over. `used` leaves the last three slots of a one-bit stop, like
// rtty_frame.
RttyFrame rtty_following_frame(std::span<const float> whole_bits, std::span<const std::size_t> places);
// How many bit-long windows rtty_following_frame reads for a place.
std::size_t following_frame_reach(std::size_t place);

}  // namespace corvid::digi::detail
