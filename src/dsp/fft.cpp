#include "corvid/dsp/fft.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <utility>

namespace corvid::dsp {
namespace {

// What a transform of one length needs besides the values: the index pairs the bit-reversal
// permutation swaps, and the twiddle factors of every butterfly stage. Stage `size` (2, 4, ... n)
// uses size/2 factors w = e^(-2 pi i j / size), each taken from double precision with the stage's
// own step so that long transforms do not accumulate rounding from repeated multiplication. They
// are kept in the form the butterflies use, two floats per factor and stage from offset
// 2 (size/2 - 1): `real` holds (re w, re w), `cross` (-im w, im w), so that w b is
// real * b + cross * (im b, re b), which is exactly re w re b - im w im b, re w im b + im w re b.
struct Plan {
  std::vector<std::pair<uint32_t, uint32_t>> swaps;
  std::vector<float> real;
  std::vector<float> cross;
};

Plan make_plan(std::size_t n) {
  Plan plan;
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) {
      j ^= bit;
    }
    j |= bit;
    if (i < j) {
      plan.swaps.emplace_back(uint32_t(i), uint32_t(j));
    }
  }
  plan.real.reserve(2 * (n - 1));
  plan.cross.reserve(2 * (n - 1));
  for (std::size_t size = 2; size <= n; size <<= 1) {
    const double step = -2.0 * std::numbers::pi / static_cast<double>(size);
    for (std::size_t j = 0; j < size / 2; ++j) {
      const auto re = static_cast<float>(std::cos(step * static_cast<double>(j)));
      const auto im = static_cast<float>(std::sin(step * static_cast<double>(j)));
      plan.real.insert(plan.real.end(), {re, re});
      plan.cross.insert(plan.cross.end(), {-im, im});
    }
  }
  return plan;
}

// Plans by log2 of the length, made on first use and kept for the life of the process: they are
// never destroyed, so a thread still transforming while the process exits finds its plan intact.
// Lengths whose indices do not fit 32 bits would need a plan of over 48 GB and are not planned.
constexpr unsigned kMaxLog2 = 32;

const Plan& plan_for(std::size_t n) {
  static std::array<std::atomic<const Plan*>, kMaxLog2> plans{};
  static std::mutex& making = *new std::mutex;
  auto& slot = plans[std::countr_zero(n)];
  if (const Plan* ready = slot.load(std::memory_order_acquire)) {
    return *ready;
  }
  std::lock_guard lock(making);
  if (const Plan* ready = slot.load(std::memory_order_acquire)) {
    return *ready;
  }
  const Plan* made = new const Plan(make_plan(n));
  slot.store(made, std::memory_order_release);
  return *made;
}

// Two complex values, (re, im, re, im): the butterflies work on two at a time.
using Pair = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Pair load(const float* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(float* p, Pair v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

void fft(std::vector<Complex>& values) {
  const std::size_t n = values.size();
  if (n < 2 || !std::has_single_bit(n) || std::countr_zero(n) >= int(kMaxLog2)) {
    return;
  }
  const Plan& plan = plan_for(n);
  for (const auto& [i, j] : plan.swaps) {
    std::swap(values[i], values[j]);
  }
  float* v = reinterpret_cast<float*>(values.data());  // std::complex<float> is float[2]
  // Stage 2: one factor (1, -0) per butterfly.
  {
    const float wr = plan.real[0], wc0 = plan.cross[0], wc1 = plan.cross[1];
    for (std::size_t start = 0; start < 2 * n; start += 4) {
      float* a = v + start;
      float* b = a + 2;
      const float tr = wr * b[0] + wc0 * b[1];
      const float ti = wr * b[1] + wc1 * b[0];
      b[0] = a[0] - tr;
      b[1] = a[1] - ti;
      a[0] += tr;
      a[1] += ti;
    }
  }
  for (std::size_t size = 4; size <= n; size <<= 1) {
    const std::size_t half = size / 2;
    const float* real = plan.real.data() + 2 * (half - 1);
    const float* cross = plan.cross.data() + 2 * (half - 1);
    for (std::size_t start = 0; start < n; start += size) {
      float* a = v + 2 * start;
      float* b = a + 2 * half;
      for (std::size_t j = 0; j < 2 * half; j += 4) {
        const Pair bj = load(b + j);
        const Pair t = load(real + j) * bj + load(cross + j) * __builtin_shufflevector(bj, bj, 1, 0, 3, 2);
        const Pair aj = load(a + j);
        store(b + j, aj - t);
        store(a + j, aj + t);
      }
    }
  }
}

}  // namespace corvid::dsp
