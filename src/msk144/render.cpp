#include "corvid/msk144/frame.hpp"

// Message text comes from the FT8 kit's 77-bit unpacker, shared by both modes.
#include "corvid/ft8/ft8.hpp"

namespace corvid::msk144 {

std::optional<std::string> render_message(const std::array<uint8_t, 77>& bits) {
  std::array<uint8_t, 10> payload{};
  for (int i = 0; i < 77; ++i) {
    if (bits[i]) payload[i / 8] |= static_cast<uint8_t>(1U << (7 - i % 8));
  }
  return ft8::unpack77(payload);
}

}  // namespace corvid::msk144
