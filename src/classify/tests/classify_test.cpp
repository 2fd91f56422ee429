#include "corvid/classify/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace corvid::classify {
namespace {

void expect_near(const std::vector<Complex>& got, const std::vector<Complex>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k].real(), want[k].real(), tol) << "bin " << k;
    EXPECT_NEAR(got[k].imag(), want[k].imag(), tol) << "bin " << k;
  }
}

TEST(Fft, ShortInputsAreUnchanged) {
  std::vector<Complex> empty;
  fft(empty);
  EXPECT_TRUE(empty.empty());
  std::vector<Complex> one{{3.0f, -2.0f}};
  fft(one);
  EXPECT_EQ(one[0], Complex(3.0f, -2.0f));
}

TEST(Fft, ImpulseConstantAndExponential) {
  for (std::size_t n : {2u, 8u, 1024u}) {
    std::vector<Complex> impulse(n), constant(n, {1.0f, 0.0f});
    impulse[0] = 1.0f;
    fft(impulse);
    expect_near(impulse, std::vector<Complex>(n, {1.0f, 0.0f}), 1e-6f);
    fft(constant);
    std::vector<Complex> want(n);
    want[0] = static_cast<float>(n);
    expect_near(constant, want, 1e-3f);

    const std::size_t m = n / 2 - 1;
    std::vector<Complex> tone(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double phase = 2.0 * std::numbers::pi * double(m * i) / double(n);
      tone[i] = {float(std::cos(phase)), float(std::sin(phase))};
    }
    fft(tone);
    std::vector<Complex> peak(n);
    peak[m] = static_cast<float>(n);
    expect_near(tone, peak, 2e-3f * float(n) / 64.0f + 1e-4f);
  }
}

TEST(Fft, MatchesDirectSumAndInvertsWithConjugates) {
  const std::size_t n = 64;
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  std::vector<Complex> x(n);
  for (auto& v : x) v = {dist(rng), dist(rng)};

  std::vector<Complex> direct(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum;
    for (std::size_t i = 0; i < n; ++i) {
      sum += std::complex<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * i) / n);
    }
    direct[k] = Complex(sum);
  }
  auto y = x;
  fft(y);
  expect_near(y, direct, 1e-3f);

  for (auto& v : y) v = std::conj(v);
  fft(y);
  for (auto& v : y) v = std::conj(v) / float(n);
  expect_near(y, x, 1e-4f);
}

}  // namespace
}  // namespace corvid::classify
