#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::receiver {

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string b64(std::span<const uint8_t> bytes);

// Tolerant decoding: characters outside the alphabet (padding, white space, anything else) are
// skipped; left-over bits short of a byte are dropped. Never fails.
std::vector<uint8_t> b64_decode(std::string_view text);

}  // namespace corvid::receiver
