/*
 * Changes the sample rate of audio with a windowed-sinc filter and converts float samples to
 * 16-bit PCM. Each output sample is computed straight from the input around its own time, so no
 * state passes from one call to the next.
 */
#include "corvid/testing/audio_convert.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvid::testing {
namespace {

constexpr double kZeroCrossings = 16.0;  // each side of the kernel, at the cut-off frequency

// Rises from 0 at either end to 1 in the middle, which fades the sinc out where the kernel is cut
// off.
double blackman(double x) {  // x in [-1, 1]
  const double a = std::numbers::pi * (x + 1.0);
  return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
}

double sinc(double x) {
  if (std::abs(x) < 1e-12) return 1.0;
  return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

}  // namespace

std::vector<float> resample(std::span<const float> samples, double from_hz, double to_hz) {
  // The negated comparisons also catch NaN rates; in these cases the input comes back unchanged.
  if (samples.empty() || !(from_hz > 0.0) || !(to_hz > 0.0) || from_hz == to_hz) {
    return {samples.begin(), samples.end()};
  }
  const double ratio = to_hz / from_hz;
  // Going down in rate, the filter must also remove what the new rate cannot hold. From 48000 to
  // 12000 Hz the ratio is 0.25, the cut-off 0.225 and the kernel reaches 16 / 0.225, about 71
  // input samples, to each side.
  const double cutoff = 0.9 * std::min(1.0, ratio);  // of the input's Nyquist frequency
  const double half_width = kZeroCrossings / cutoff;  // input samples
  const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(samples.size()) * ratio));
  const auto last = static_cast<std::ptrdiff_t>(samples.size()) - 1;
  std::vector<float> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) / ratio;
    const auto first = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(std::ceil(t - half_width)));
    const auto end = std::min<std::ptrdiff_t>(last, static_cast<std::ptrdiff_t>(std::floor(t + half_width)));
    double sum = 0.0;
    double weight = 0.0;
    for (std::ptrdiff_t k = first; k <= end; ++k) {
      const double d = t - static_cast<double>(k);
      const double h = sinc(cutoff * d) * blackman(d / half_width);
      sum += h * samples[static_cast<std::size_t>(k)];
      weight += h;
    }
    // Normalising per output sample keeps the gain at 1 also near the ends of the signal.
    out[n] = weight != 0.0 ? static_cast<float>(sum / weight) : 0.0f;
  }
  return out;
}

std::vector<int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float x) {
    // NaN and infinities become silence. Full scale 1.0 gives 32768, which the clamp lowers to
    // 32767 so that the cast cannot overflow.
    const double v = std::isfinite(x) ? std::round(static_cast<double>(x) * 32768.0) : 0.0;
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  });
  return pcm;
}

}  // namespace corvid::testing
