#include "fft_plan.hpp"

#include <cmath>
#include <mutex>
#include <numbers>
#include <utility>

namespace corvid::wspr::detail {

FftPlan::FftPlan(size_t n) : n_(n), swap_with_(n), twiddle_(n / 2) {
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    swap_with_[i] = static_cast<uint32_t>(j);
  }
  for (size_t k = 0; k < n / 2; ++k) {
    twiddle_[k] = std::complex<float>(std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) /
                                                          static_cast<double>(n)));
  }
}

void FftPlan::forward(std::span<std::complex<float>> values) const {
  if (values.size() != n_ || n_ < 2) return;
  for (size_t i = 1; i < n_; ++i) {
    if (i < swap_with_[i]) std::swap(values[i], values[swap_with_[i]]);
  }
  // Plain real arithmetic: std::complex products carry NaN checks that block vectorising.
  auto* v = reinterpret_cast<float*>(values.data());
  const auto* w = reinterpret_cast<const float*>(twiddle_.data());
  for (size_t size = 2; size <= n_; size <<= 1) {
    const size_t half = size / 2;
    const size_t stride = n_ / size;
    for (size_t start = 0; start < n_; start += size) {
      for (size_t j = 0; j < half; ++j) {
        const float wr = w[2 * j * stride];
        const float wi = w[2 * j * stride + 1];
        float* a = v + 2 * (start + j);
        float* b = v + 2 * (start + j + half);
        const float tr = wr * b[0] - wi * b[1];
        const float ti = wr * b[1] + wi * b[0];
        b[0] = a[0] - tr;
        b[1] = a[1] - ti;
        a[0] += tr;
        a[1] += ti;
      }
    }
  }
}

const FftPlan& FftPlan::of(size_t n) {
  static std::mutex lock;
  static auto& plans = *new std::vector<const FftPlan*>();
  const std::lock_guard<std::mutex> guard(lock);
  for (const FftPlan* p : plans) {
    if (p->n_ == n) return *p;
  }
  plans.push_back(new FftPlan(n));
  return *plans.back();
}

}  // namespace corvid::wspr::detail
