/*
 * Computes the taps once, at construction, and packs the non-zero ones with their indices for
 * quadrature() to loop over.
 */
#include "corvid/sstv/hilbert.hpp"

#include <cmath>

namespace corvid::sstv {

Hilbert::Hilbert() {
  std::size_t k = 0;
  for (std::size_t n = 0; n < kTaps; ++n) {
    // Signed, as n below 15 would wrap in size_t; the odd d, -15 to 15, fill all 16 packed slots.
    const int d = static_cast<int>(n) - static_cast<int>(kCentre);
    if (d % 2 == 0) {
      taps_[n] = 0.0f;
      continue;
    }
    const double window = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * double(n) / 30.0);
    taps_[n] = static_cast<float>(2.0 / (std::numbers::pi * d) * window);
    if (taps_[n] != 0.0f && k < kNonZero) {
      coef_[k] = taps_[n];
      index_[k] = n;
      ++k;
    }
  }
}

}  // namespace corvid::sstv
