#pragma once
// IMA ADPCM as OpenWebRX sends it: audio as a stream of "SYNC"-framed blocks that may be split
// across WebSocket messages, waterfall lines as plain nibble runs.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvid::openwebrx {

// The IMA ADPCM step sizes, by step index, and how each nibble magnitude (0 to 7) moves the index.
inline constexpr std::array<int32_t, 89> kImaStepTable{
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
inline constexpr std::array<int32_t, 8> kImaIndexTable{-1, -1, -1, -1, 2, 4, 6, 8};

struct ImaAdpcm {
  uint32_t sync_pos = 0;   // characters of "SYNC" matched (0 to 3), 4 inside a data block
  uint32_t skip = 0;       // header bytes that ran past the previous message
  int32_t step_index = 0;  // 0 to 88
  int32_t predictor = 0;   // last decoded sample
  int32_t remaining = 0;   // data bytes left in the current block

  // Every byte as two samples, low nibble first; appends to `out`.
  void decode(std::string_view bytes, std::vector<int16_t>& out);
  std::vector<int16_t> decode(std::string_view bytes);

  // The audio stream: blocks of "SYNC", step index (i16 LE), predictor (i16 LE) and 1000 data
  // bytes. Bytes outside a block give nothing; appends to `out`.
  void decode_with_sync(std::string_view bytes, std::vector<int16_t>& out);
  std::vector<int16_t> decode_with_sync(std::string_view bytes);

 private:
  int16_t nibble(uint8_t n);
};

// The payload of an audio message (the bytes after the kind byte 2): ADPCM with sync markers,
// or raw signed 16-bit little-endian samples (a trailing odd byte ignored). Appends to `out`.
void decode_audio_payload(std::string_view payload, bool adpcm, ImaAdpcm& state,
                          std::vector<int16_t>& out);

}  // namespace corvid::openwebrx
