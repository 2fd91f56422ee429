#pragma once
// MSK144 real-time decoding of a stream of audio: overlapping 0.6 s blocks, short-ping search and
// frame averaging.
#include "corvid/dsp/rate_range.hpp"
#include "corvid/dsp/working_rate.hpp"
#include "corvid/msk144/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvid::msk144 {

struct MskDecode {
  std::string text;
  std::size_t frames = 0;  // 864-sample frames averaged (1...3 short ping, 4...7 averaging)
  int32_t snr = 0;         // dB, -8...24; 0 while the noise level is unknown
  float t = 0;             // seconds within the minute, from the start of the stream
  float freq = 0;          // carrier, Hz
};

class Rtd {
 public:
  // Audio is brought to 12000 Hz. From below 6000 Hz the 600...2600 Hz band the decoder looks at
  // cannot be made (and each input sample would become thousands).
  static constexpr dsp::RateRange kSampleRates{6000, dsp::kHighestAudioRate};

  // A decoder for audio at `sample_rate`, or why there can be none (a rate outside kSampleRates).
  static std::expected<Rtd, std::string> create(uint32_t sample_rate, float centre_hz, float tolerance_hz);

  // At a rate outside kSampleRates the decoder takes every sample and decodes nothing.
  Rtd(uint32_t sample_rate, float centre_hz, float tolerance_hz);

  // Samples at the construction rate, any length; the messages completed by them.
  std::vector<MskDecode> push(std::span<const float> samples);

  // Noise power of the blocks without a decode; negative while unknown.
  float noise_power() const { return noise_power_; }
  std::size_t buffered() const { return input_.size(); }

 private:
  void analyse_block(std::vector<MskDecode>& out);
  void emit(std::vector<MskDecode>& out, std::string text, std::size_t frames, float t_dec,
            float freq, float pmax, double block_time);

  std::vector<float> input_;
  std::vector<float> band_;
  std::vector<Cf> analytic_;
  std::optional<std::string> last_message_;
  int32_t last_snr_ = 0;
  double last_time_ = 0;
  uint64_t consumed_ = 0;
  SyncRef reference_;
  uint32_t rate_;
  bool usable_rate_;
  dsp::WorkingRate to_12k_;
  float centre_;
  float tolerance_;
  float noise_power_ = -1.0f;
  bool deep_ = true;
};

}  // namespace corvid::msk144
