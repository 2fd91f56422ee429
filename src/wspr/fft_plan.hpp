#pragma once
// A forward complex FFT of one fixed power-of-two length with its twiddles and bit-reversal
// computed once: the decoder runs thousands of short transforms per slot.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace corvid::wspr::detail {

class FftPlan {
 public:
  explicit FftPlan(size_t n);

  // X[k] = sum x[n] e^(-2 pi i k n / N), unscaled, in place; `values` must hold exactly N.
  void forward(std::span<std::complex<float>> values) const;

  // Shared plans of the lengths the decoder uses, built on first use and never destroyed (a slot's
  // decode thread may still be running while the program exits).
  static const FftPlan& of(size_t n);

 private:
  size_t n_;
  std::vector<uint32_t> swap_with_;
  std::vector<std::complex<float>> twiddle_;  // e^(-pi i j / half), j < half, for half = 1, 2, 4...
};

}  // namespace corvid::wspr::detail
