#include "corvid/classify/fft.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace corvid::classify {

void fft(std::vector<Complex>& values) {
  const std::size_t n = values.size();
  if (n < 2) {
    return;
  }
  // Bit-reversal permutation.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) {
      j ^= bit;
    }
    j |= bit;
    if (i < j) {
      std::swap(values[i], values[j]);
    }
  }
  // Butterflies; twiddles are taken from double precision each stage so that long transforms do
  // not accumulate rounding from repeated multiplication.
  for (std::size_t size = 2; size <= n; size <<= 1) {
    const std::size_t half = size / 2;
    const double step = -2.0 * std::numbers::pi / static_cast<double>(size);
    for (std::size_t j = 0; j < half; ++j) {
      const Complex w(static_cast<float>(std::cos(step * static_cast<double>(j))),
                      static_cast<float>(std::sin(step * static_cast<double>(j))));
      for (std::size_t start = 0; start < n; start += size) {
        Complex& a = values[start + j];
        Complex& b = values[start + j + half];
        const Complex t = w * b;
        b = a - t;
        a += t;
      }
    }
  }
}

}  // namespace corvid::classify
