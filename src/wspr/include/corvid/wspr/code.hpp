#pragma once
// The WSPR channel code: message packing, the convolutional code, the interleaver and the
// synchronisation vector. The decoder runs it backwards; signal generators run it forwards.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::wspr {

inline constexpr int kSymbols = 162;
inline constexpr int kBits = 81;  // 50 message bits and 31 zero tail bits

// One 0/1 entry per channel symbol: the low bit of every transmitted tone.
extern const std::array<uint8_t, kSymbols> kSyncVector;

// P[j]: the channel position of the j-th coded symbol.
const std::array<uint8_t, kSymbols>& interleave_order();

// Rate-1/2, constraint-length-32 convolutional code over the 81 bits (most significant first).
std::array<uint8_t, kSymbols> conv_encode(const std::array<uint8_t, kBits>& bits);

// The two numbers of a type-1 message: the call (28 bits) and locator with power (22 bits).
struct Packed {
  uint32_t n1 = 0;
  uint32_t n2 = 0;
};

// "K1ABC FN42 37" style text; nullopt for anything a type-1 message cannot carry.
std::optional<Packed> pack_message(std::string_view call, std::string_view grid, int power_dbm);

// The 81 bits of a packed message, tail included.
std::array<uint8_t, kBits> message_bits(const Packed& packed);

// The 162 channel tones (0...3) of a message: sync bit plus twice the interleaved coded bit.
std::optional<std::array<uint8_t, kSymbols>> channel_symbols(std::string_view call,
                                                             std::string_view grid, int power_dbm);

}  // namespace corvid::wspr
