#include "ima_encoder.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace corvid::testing {
namespace {

constexpr std::array<int, 89> kSteps{
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 8> kIndexShift{-1, -1, -1, -1, 2, 4, 6, 8};

void put_i16(std::string& out, int v) {
  const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
  out.push_back(static_cast<char>(u & 0xff));
  out.push_back(static_cast<char>(u >> 8));
}

}  // namespace

uint8_t ImaEncoder::encode(int16_t sample) {
  const int step = kSteps[static_cast<std::size_t>(index_)];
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
  predictor_ = std::clamp((nibble & 8) ? predictor_ - delta : predictor_ + delta, -32768, 32767);
  index_ = std::clamp(index_ + kIndexShift[nibble & 7], 0, 88);
  return nibble;
}

uint8_t ImaEncoder::encode_pair(int16_t first, int16_t second) {
  const uint8_t low = encode(first);
  const uint8_t high = encode(second);
  return static_cast<uint8_t>(low | (high << 4));
}

void AdpcmBlockWriter::write(std::span<const int16_t> samples, std::string& out) {
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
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
