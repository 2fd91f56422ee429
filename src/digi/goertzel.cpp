#include "corvid/digi/goertzel.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace corvid::digi {

float goertzel_coeff(float freq_hz, float rate) {
  return 2.0f * std::cos(2.0f * std::numbers::pi_v<float> * freq_hz / rate);
}

float goertzel_power(std::span<const float> samples, float freq_hz, float rate) {
  const float c = goertzel_coeff(freq_hz, rate);
  float s1 = 0.0f, s2 = 0.0f;
  for (float x : samples) {
    const float s = x + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

void goertzel_powers(std::span<const float> samples, std::span<const float> freqs, float rate,
                     std::span<float> out) {
  // One filter is a chain of dependent multiply-adds and waits on its own latency; eight
  // independent lanes keep the arithmetic units busy and let the compiler use vector registers.
  // Each lane performs exactly the scalar operations in the scalar order.
  constexpr std::size_t kLanes = 8;
  std::size_t k = 0;
  for (; k + kLanes <= freqs.size(); k += kLanes) {
    std::array<float, kLanes> c{}, s1{}, s2{};
    for (std::size_t j = 0; j < kLanes; ++j) c[j] = goertzel_coeff(freqs[k + j], rate);
    for (float x : samples) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        const float s = x + c[j] * s1[j] - s2[j];
        s2[j] = s1[j];
        s1[j] = s;
      }
    }
    for (std::size_t j = 0; j < kLanes; ++j) {
      out[k + j] = s1[j] * s1[j] + s2[j] * s2[j] - c[j] * s1[j] * s2[j];
    }
  }
  for (; k < freqs.size(); ++k) out[k] = goertzel_power(samples, freqs[k], rate);
}

}  // namespace corvid::digi
