#include "corvid/dsp/window.hpp"

#include <cmath>
#include <numbers>

namespace corvid::dsp {

double hann(double position) { return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * position); }

std::vector<float> hann_window(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t k = 0; k < n; ++k) w[k] = static_cast<float>(hann(double(k) / double(n)));
  return w;
}

}  // namespace corvid::dsp
