#pragma once
// Sample-rate conversion by linear interpolation, for audio that arrives in blocks of any size.
#include <cstdint>
#include <span>
#include <vector>

namespace corvid::dsp {

// Output sample j lies at input position j·in_rate/out_rate. The resampler keeps its place and the
// last input sample between blocks, so the output does not depend on how the input was cut.
// Linear interpolation is enough for the decoders that use it: their signals sit far below the
// output Nyquist frequency. A rate of 0 counts as 1.
class LinearResampler {
 public:
  LinearResampler(uint32_t in_rate, uint32_t out_rate);

  // Appends the output samples that the input up to the end of `block` determines.
  void process(std::span<const float> block, std::vector<float>& out);

 private:
  double step_;             // input samples per output sample
  double next_ = 0.0;       // position of the next output sample, in input samples
  int64_t seen_ = 0;        // input samples before the current block
  float last_ = 0.0f;       // the previous block's last sample
};

}  // namespace corvid::dsp
