#pragma once
// Fixed tables of the FT8 and FT4 protocols: the LDPC code, sync arrays, Gray maps and FT4's
// scrambling vector.
#include <cstdint>

namespace corvid::ft8::kit {

inline constexpr int kN = 174;       // codeword bits
inline constexpr int kK = 91;        // message + CRC bits
inline constexpr int kM = 83;        // parity bits
inline constexpr int kPayloadBits = 77;

extern const uint8_t kParityChecks[83][7];
extern const uint8_t kGenerator[83][12];

// FT8: 8-GFSK, three 7-symbol Costas arrays at symbols 0, 36 and 72.
inline constexpr int kFt8Symbols = 79;
inline constexpr int kFt8DataSymbols = 58;
inline constexpr uint8_t kFt8Costas[7] = {3, 1, 4, 0, 6, 5, 2};
inline constexpr uint8_t kFt8Gray[8] = {0, 1, 3, 2, 5, 6, 4, 7};

// FT4: 4-GFSK, a ramp symbol at each end and four 4-symbol sync arrays at symbols 1, 34, 67, 100.
inline constexpr int kFt4Symbols = 105;
inline constexpr int kFt4DataSymbols = 87;
inline constexpr uint8_t kFt4Costas[4][4] = {{0, 1, 3, 2}, {1, 0, 2, 3}, {2, 3, 1, 0}, {3, 2, 0, 1}};
inline constexpr uint8_t kFt4Gray[4] = {0, 1, 3, 2};

// FT4 XORs the 77 message bits with this vector before the CRC, so that long runs of zeros (for
// example in short free texts) do not turn into a steady carrier.
inline constexpr uint8_t kFt4Scramble[77] = {
    0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0,
    1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1,
    1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1};

}  // namespace corvid::ft8::kit
