#include "corvid/dsp/fft.hpp"
#include "corvid/dsp/window.hpp"
#include "corvid/openwebrx/waterfall.hpp"

#include <cmath>

namespace corvid::openwebrx {

std::optional<FineSpectrum> fine_spectrum(std::span<const float> history) {
  if (history.size() < kFineFftSize) return std::nullopt;
  const auto newest = history.last(kFineFftSize);
  // Never destroyed: a connection thread may still draw a waterfall line while the program exits.
  static const std::vector<float>& window = *new const std::vector<float>(dsp::hann_window(kFineFftSize));
  std::vector<dsp::Complex> buf(kFineFftSize);
  for (std::size_t i = 0; i < kFineFftSize; ++i) buf[i] = {newest[i] * window[i], 0.0f};
  dsp::fft(buf);
  FineSpectrum power(kFineBins);
  for (std::size_t k = 0; k < kFineBins; ++k) {
    power[k] = 10.0f * std::log10(std::norm(buf[k]) + 1e-12f);
  }
  return power;
}

}  // namespace corvid::openwebrx
