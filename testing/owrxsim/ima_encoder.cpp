/*
 * Encodes 16-bit samples as 4-bit IMA ADPCM, with the predictor and step index carried from sample
 * to sample. Sample pairs become bytes, which go out either in a stream of blocks with state
 * headers or as one bare line from a fresh encoder.
 */
#include "ima_encoder.hpp"

#include "corvid/openwebrx/ima_adpcm.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace corvid::testing {
namespace {

// Low byte first: -2 is written as FE FF.
void put_i16(std::string& out, int v) {
  const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
  out.push_back(static_cast<char>(u & 0xff));
  out.push_back(static_cast<char>(u >> 8));
}

}  // namespace

// Picks the nibble by successive subtraction, then moves the state as a decoder would. From a
// fresh state (step 7), sample 10 passes the tests for 7 and 3, giving nibble 6, predictor 10 and
// step index 6.
uint8_t ImaEncoder::encode(int16_t sample) {
  const int step = openwebrx::kImaStepTable[static_cast<std::size_t>(index_)];
  int diff = sample - predictor_;
  uint8_t nibble = 0;
  if (diff < 0) {
    nibble = 8;
    diff = -diff;
  }
  // The reconstruction the decoder will make of this nibble, built with the same shifts.
  int delta = step >> 3;
  if (diff >= step) {
    nibble |= 4;
    diff -= step;
    delta += step;
  }
  if (diff >= (step >> 1)) {
    nibble |= 2;
    diff -= step >> 1;
    delta += step >> 1;
  }
  if (diff >= (step >> 2)) {
    nibble |= 1;
    delta += step >> 2;
  }
  // The predictor follows the reconstruction, not the true sample, so rounding errors are
  // corrected by later nibbles instead of adding up.
  predictor_ = std::clamp((nibble & 8) ? predictor_ - delta : predictor_ + delta, -32768, 32767);
  index_ = std::clamp(index_ + openwebrx::kImaIndexTable[nibble & 7], 0, 88);
  return nibble;
}

uint8_t ImaEncoder::encode_pair(int16_t first, int16_t second) {
  // Separate statements fix the order; encode() changes the state, so the first sample must go
  // first.
  const uint8_t low = encode(first);
  const uint8_t high = encode(second);
  return static_cast<uint8_t>(low | (high << 4));
}

void AdpcmBlockWriter::write(std::span<const int16_t> samples, std::string& out) {
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    // The header is written only when a pair follows, and holds the state before that pair.
    if (left_in_block_ == 0) {
      out += "SYNC";
      put_i16(out, encoder_.step_index());
      put_i16(out, encoder_.predictor());
      left_in_block_ = kBlockBytes;
    }
    out.push_back(static_cast<char>(encoder_.encode_pair(samples[i], samples[i + 1])));
    --left_in_block_;
  }
}

std::string adpcm_line(std::span<const int16_t> values, std::size_t padding) {
  std::vector<int16_t> all(padding, values.empty() ? int16_t{0} : values.front());
  all.insert(all.end(), values.begin(), values.end());
  // The count includes the padding: 10 + 7 values become 18 samples, or 9 bytes.
  if (all.size() % 2 == 1) all.push_back(all.back());
  ImaEncoder encoder;
  std::string out;
  out.reserve(all.size() / 2);
  for (std::size_t i = 0; i < all.size(); i += 2) {
    out.push_back(static_cast<char>(encoder.encode_pair(all[i], all[i + 1])));
  }
  return out;
}

}  // namespace corvid::testing
