#pragma once
// The sample rates a decoder works at. Below them its tones do not fit under the Nyquist
// frequency (or resampling would have to invent most of the samples); above them no sound card
// records, and the work of some decoders per sample grows with the rate. A rate read from a file
// header can be anything from 0 to 2^32 - 1.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvid::dsp {

struct RateRange {
  uint32_t lowest = 0;
  uint32_t highest = 0;

  constexpr bool contains(uint32_t rate) const { return rate >= lowest && rate <= highest; }

  // Nothing when the range holds `rate`, else why `decoder` (a name such as "MSK144") cannot
  // work at it: "MSK144 decoding needs a sample rate from 6000 to 192000 Hz, not 0 Hz".
  std::expected<void, std::string> check(uint32_t rate, std::string_view decoder) const {
    if (contains(rate)) return {};
    return std::unexpected(std::string(decoder) + " decoding needs a sample rate from " + std::to_string(lowest) +
                           " to " + std::to_string(highest) + " Hz, not " + std::to_string(rate) + " Hz");
  }
};

// The fastest rate that sound cards record at.
inline constexpr uint32_t kHighestAudioRate = 192000;

}  // namespace corvid::dsp
