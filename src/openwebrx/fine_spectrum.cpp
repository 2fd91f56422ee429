#include "corvid/classify/fft.hpp"
#include "corvid/openwebrx/waterfall.hpp"

#include <cmath>
#include <numbers>

namespace corvid::openwebrx {
namespace {

const std::vector<float>& hann_window() {
  static const std::vector<float> window = [] {
    std::vector<float> w(kFineFftSize);
    for (std::size_t i = 0; i < w.size(); ++i) {
      w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) /
                                                     double(kFineFftSize)));
    }
    return w;
  }();
  return window;
}

}  // namespace

std::optional<FineSpectrum> fine_spectrum(std::span<const float> history) {
  if (history.size() < kFineFftSize) return std::nullopt;
  const auto newest = history.last(kFineFftSize);
  const auto& window = hann_window();
  std::vector<classify::Complex> buf(kFineFftSize);
  for (std::size_t i = 0; i < kFineFftSize; ++i) buf[i] = {newest[i] * window[i], 0.0f};
  classify::fft(buf);
  FineSpectrum power(kFineBins);
  for (std::size_t k = 0; k < kFineBins; ++k) {
    power[k] = 10.0f * std::log10(std::norm(buf[k]) + 1e-12f);
  }
  return power;
}

}  // namespace corvid::openwebrx
