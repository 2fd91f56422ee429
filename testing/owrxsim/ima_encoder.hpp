#pragma once
// IMA ADPCM as an OpenWebRX server writes it: the audio stream in blocks that each start with
// "SYNC", the encoder's step index and predictor, then 1000 bytes of nibbles (low nibble first);
// a waterfall line as one unframed run. Test support: written from the IMA ADPCM rules and sharing
// only the standard's step tables with the client's decoder (tests check those against sox), so
// that a fault in either side's framing or arithmetic shows up.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvid::testing {

class ImaEncoder {
 public:
  // Two samples to one byte, the first in the low nibble.
  uint8_t encode_pair(int16_t first, int16_t second);
  int step_index() const { return index_; }
  int predictor() const { return predictor_; }

 private:
  uint8_t encode(int16_t sample);
  int index_ = 0;
  int predictor_ = 0;
};

// A continuous stream of sync blocks. The encoder state runs on across block borders, as the
// header of each block tells the decoder.
class AdpcmBlockWriter {
 public:
  static constexpr std::size_t kBlockBytes = 1000;

  // Appends the bytes for an even number of samples (an odd last one is dropped) to `out`.
  void write(std::span<const int16_t> samples, std::string& out);

 private:
  ImaEncoder encoder_;
  std::size_t left_in_block_ = 0;
};

// A whole waterfall line: `padding` copies of the first value let the predictor settle before the
// values the client keeps; an odd count gets one more copy of the last value.
std::string adpcm_line(std::span<const int16_t> values, std::size_t padding);

}  // namespace corvid::testing
