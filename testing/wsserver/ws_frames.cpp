/*
 * Builds the header of an unmasked WebSocket frame.
 */
#include "corvid/testing/ws_frames.hpp"

namespace corvid::testing {

std::string ws_frame_header(uint8_t first, uint64_t len) {
  std::string h(1, static_cast<char>(first));
  // Picks the shortest length form, with the longer ones in big-endian order: 300 becomes 126, 1,
  // 44.
  if (len < 126) {
    h += static_cast<char>(len);
  } else if (len < 65536) {
    h += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  }
  return h;
}

}  // namespace corvid::testing
