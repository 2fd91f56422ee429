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

  // Nothing when the range holds `rate`, else why `work` (such as "MSK144 decoding") cannot be
  // done at it: "MSK144 decoding needs a sample rate from 6000 to 192000 Hz, not 0 Hz". Every
  // decoder and the classifier refuse a rate in these words.
  std::expected<void, std::string> check(uint32_t rate, std::string_view work) const {
    if (contains(rate)) return {};
    return std::unexpected(std::string(work) + " needs a sample rate from " + std::to_string(lowest) + " to " +
                           std::to_string(highest) + " Hz, not " + std::to_string(rate) + " Hz");
  }
};

// The fastest rate that sound cards record at.
inline constexpr uint32_t kHighestAudioRate = 192000;

// The receivers' audio rate: KiwiSDR's unless a server announces another, and what OpenWebRX
// audio is filtered down to. The weak-signal decoders work at it whatever the input's rate.
inline constexpr uint32_t kReceiverAudioRate = 12000;

}  // namespace corvid::dsp
