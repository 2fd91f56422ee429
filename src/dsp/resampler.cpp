#include "corvid/dsp/resampler.hpp"

#include <algorithm>
#include <cmath>

namespace corvid::dsp {

LinearResampler::LinearResampler(uint32_t in_rate, uint32_t out_rate)
    : step_(double(std::max<uint32_t>(in_rate, 1)) / double(std::max<uint32_t>(out_rate, 1))) {}

void LinearResampler::process(std::span<const float> block, std::vector<float>& out) {
  if (block.empty()) return;
  const int64_t base = seen_;  // input index of block[0]
  const int64_t end = base + int64_t(block.size());
  // Interpolating at p needs the sample after floor(p), so stop one short of the block's end.
  while (next_ < double(end - 1)) {
    const auto i = int64_t(std::floor(next_));
    const double f = next_ - double(i);
    const float a = i < base ? last_ : block[size_t(i - base)];
    const float b = block[size_t(i + 1 - base)];
    out.push_back(float(a + (b - a) * f));
    next_ += step_;
  }
  last_ = block.back();
  seen_ = end;
}

}  // namespace corvid::dsp
