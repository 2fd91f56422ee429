/*
 * Runs an in-place radix-2 transform from tables built once per length. The constructor fills the
 * bit-reversal and twiddle tables; forward reorders the values with the first, then combines them
 * in stages of doubling size with the second. Plans from of can be shared between threads because
 * forward writes only to the caller's values.
 */
#include "fft_plan.hpp"

#include <cmath>
#include <mutex>
#include <numbers>
#include <utility>

namespace corvid::wspr::detail {

FftPlan::FftPlan(size_t n) : n_(n), swap_with_(n), twiddle_(n > 1 ? n - 1 : 0) {
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    // Adds one to j from the top bit down: for n = 8, j runs 4, 2, 6, 1, 5, 3, 7.
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    swap_with_[i] = static_cast<uint32_t>(j);
  }
  // Stage by stage, so that every butterfly loop reads its twiddles in order.
  for (size_t half = 1; half < n; half <<= 1) {
    for (size_t j = 0; j < half; ++j) {
      twiddle_[half - 1 + j] = std::complex<float>(
          std::polar(1.0, -std::numbers::pi * static_cast<double>(j) / static_cast<double>(half)));
    }
  }
}

void FftPlan::forward(std::span<std::complex<float>> values) const {
  if (values.size() != n_ || n_ < 2) return;
  for (size_t i = 1; i < n_; ++i) {
    // Swapping only when i is the smaller index keeps a pair from being swapped back.
    if (i < swap_with_[i]) std::swap(values[i], values[swap_with_[i]]);
  }
  // Plain real arithmetic: std::complex products carry NaN checks that block vectorising.
  auto* v = reinterpret_cast<float*>(values.data());
  for (size_t half = 1; half < n_; half <<= 1) {
    const auto* w = reinterpret_cast<const float*>(twiddle_.data() + (half - 1));
    for (size_t start = 0; start < n_; start += 2 * half) {
      float* a = v + 2 * start;
      float* b = a + 2 * half;
      for (size_t j = 0; j < half; ++j) {
        const float wr = w[2 * j];
        const float wi = w[2 * j + 1];
        const float tr = wr * b[2 * j] - wi * b[2 * j + 1];
        const float ti = wr * b[2 * j + 1] + wi * b[2 * j];
        // b is written first because it needs the old a.
        b[2 * j] = a[2 * j] - tr;
        b[2 * j + 1] = a[2 * j + 1] - ti;
        a[2 * j] += tr;
        a[2 * j + 1] += ti;
      }
    }
  }
}

const FftPlan& FftPlan::of(size_t n) {
  static std::mutex lock;
  static auto& plans = *new std::vector<const FftPlan*>();
  // Held while building, so two callers cannot both create the same length.
  const std::lock_guard<std::mutex> guard(lock);
  for (const FftPlan* p : plans) {
    if (p->n_ == n) return *p;
  }
  plans.push_back(new FftPlan(n));
  return *plans.back();
}

}  // namespace corvid::wspr::detail
