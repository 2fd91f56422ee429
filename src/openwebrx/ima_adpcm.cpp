/*
 * Turns ADPCM or raw 16-bit payloads into samples appended to the caller's vector. ADPCM runs
 * through one nibble decoder whose predictor and step index carry over from sample to sample and
 * from call to call, so one stream needs one state object, fed in arrival order. The framed path
 * also keeps its marker, header and block position there, which lets a message end anywhere.
 */
#include "corvid/openwebrx/ima_adpcm.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvid::openwebrx {
namespace {

constexpr std::string_view kSync = "SYNC";
constexpr std::size_t kHeaderBytes = 4;  // step index and predictor after "SYNC"
constexpr int32_t kBlockBytes = 1000;

// The caller must ensure that at + 1 is inside `bytes`. Going through uint8_t keeps a low byte of
// 0x80 or more from sign-extending over the high one.
int16_t read_i16le(std::string_view bytes, std::size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                              (static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 1])) << 8));
}

}  // namespace

// The step is read before the index moves, so a nibble affects the step size only from the next
// sample on. From predictor 0 and index 0, nibble 7 adds 0 + 7 + 3 + 1 = 11 and moves the index to
// 8, where the step is 16.
int16_t ImaAdpcm::nibble(uint8_t n) {
  const int32_t step = kImaStepTable[static_cast<std::size_t>(step_index)];
  int32_t diff = step >> 3;
  if (n & 4) diff += step;
  if (n & 2) diff += step >> 1;
  if (n & 1) diff += step >> 2;
  predictor = std::clamp(predictor + ((n & 8) ? -diff : diff), -32768, 32767);
  step_index = std::clamp(step_index + kImaIndexTable[n & 7], 0, 88);
  return static_cast<int16_t>(predictor);
}

void ImaAdpcm::decode(std::string_view bytes, std::vector<int16_t>& out) {
  // The state may come from outside (a header, a caller): never index the table with it unchecked.
  step_index = std::clamp(step_index, 0, 88);
  predictor = std::clamp(predictor, -32768, 32767);
  out.reserve(out.size() + 2 * bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    out.push_back(nibble(byte & 0x0F));
    out.push_back(nibble(byte >> 4));
  }
}

std::vector<int16_t> ImaAdpcm::decode(std::string_view bytes) {
  std::vector<int16_t> out;
  decode(bytes, out);
  return out;
}

void ImaAdpcm::decode_with_sync(std::string_view bytes, std::vector<int16_t>& out) {
  step_index = std::clamp(step_index, 0, 88);
  predictor = std::clamp(predictor, -32768, 32767);
  out.reserve(out.size() + 2 * bytes.size());
  std::size_t offset = skip;
  while (offset < bytes.size()) {
    while (sync_pos < kSync.size() && offset < bytes.size()) {
      sync_pos = bytes[offset] == kSync[sync_pos] ? sync_pos + 1 : 0;
      ++offset;
      if (sync_pos == kSync.size()) {
        // Only a header with data after it in this message sets the state; one cut by the
        // message end is skipped (the rest of it through `skip`) and the old state goes on.
        if (offset + kHeaderBytes < bytes.size()) {
          step_index = std::clamp<int32_t>(read_i16le(bytes, offset), 0, 88);
          predictor = read_i16le(bytes, offset + 2);
        }
        remaining = kBlockBytes;
        offset += kHeaderBytes;
      }
    }
    while (sync_pos == kSync.size() && offset < bytes.size()) {
      // The current byte is not consumed here, as it may be the "S" of the next marker.
      if (remaining == 0) {
        sync_pos = 0;
        break;
      }
      const auto byte = static_cast<uint8_t>(bytes[offset]);
      out.push_back(nibble(byte & 0x0F));
      out.push_back(nibble(byte >> 4));
      --remaining;
      ++offset;
    }
  }
  // With one byte left after "SYNC", three header bytes remain to skip. A next message shorter
  // than that only lowers the count.
  skip = offset > bytes.size() ? static_cast<uint32_t>(offset - bytes.size()) : 0;
}

std::vector<int16_t> ImaAdpcm::decode_with_sync(std::string_view bytes) {
  std::vector<int16_t> out;
  decode_with_sync(bytes, out);
  return out;
}

void decode_audio_payload(std::string_view payload, bool adpcm, ImaAdpcm& state,
                          std::vector<int16_t>& out) {
  if (adpcm) {
    state.decode_with_sync(payload, out);
    return;
  }
  const std::size_t count = payload.size() / 2;
  out.reserve(out.size() + count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(read_i16le(payload, 2 * i));
}

}  // namespace corvid::openwebrx
