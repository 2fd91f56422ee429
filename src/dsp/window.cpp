/*
 * Hann and Blackman windows of n samples, evaluated at k / n, so the closing zero is left out: a
 * Hann window of 4 is 0, 0.5, 1, 0.5. n = 0 gives an empty vector.
 */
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

std::vector<float> blackman_window(std::size_t n) {
  std::vector<float> w(n);
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  for (std::size_t k = 0; k < n; ++k) {
    const float x = float(k) / float(n);
    w[k] = 0.42f - 0.5f * std::cos(two_pi * x) + 0.08f * std::cos(2.0f * two_pi * x);
  }
  return w;
}

}  // namespace corvid::dsp
