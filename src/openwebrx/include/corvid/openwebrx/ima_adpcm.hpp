#pragma once
// IMA ADPCM as OpenWebRX sends it: audio as a stream of "SYNC"-framed blocks that may be split
// across WebSocket messages, waterfall lines as plain nibble runs.
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvid::openwebrx {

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
