#pragma once
// WebSocket frames written by hand, for scripts that forge what a well-behaved server never sends
// (WsSession::send_raw puts them on the wire as they are).
#include <cstdint>
#include <string>

namespace corvid::testing {

// The header of an unmasked server frame: `first` is the FIN bit, the reserved bits and the opcode
// (0x82 a final binary frame), `len` the payload length it announces, in the shortest encoding.
std::string ws_frame_header(uint8_t first, uint64_t len);

}  // namespace corvid::testing
