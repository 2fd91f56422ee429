#include "corvid/dsp/resampler.hpp"
#include "corvid/dsp/window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace corvid::dsp {
namespace {

std::vector<float> tone(uint32_t rate, double hz, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
  return x;
}

std::vector<float> resample_in_chunks(const std::vector<float>& x, uint32_t in, uint32_t out, size_t chunk) {
  LinearResampler r(in, out);
  std::vector<float> y;
  for (size_t i = 0; i < x.size(); i += chunk)
    r.process(std::span(x).subspan(i, std::min(chunk, x.size() - i)), y);
  return y;
}

TEST(LinearResampler, OutputDoesNotDependOnHowTheInputIsCut) {
  for (uint32_t in : {44100u, 11025u, 48000u}) {
    const auto x = tone(in, 1500.0, 30000);
    const auto whole = resample_in_chunks(x, in, 12000, x.size());
    for (size_t chunk : {1u, 7u, 512u, 1024u, 4096u}) {
      EXPECT_EQ(resample_in_chunks(x, in, 12000, chunk), whole) << in << " Hz in chunks of " << chunk;
    }
  }
}

TEST(LinearResampler, KeepsTheToneAndTheTimeScale) {
  // 1500 Hz at 44.1 kHz must come out as 1500 Hz at 12 kHz: every output sample matches the tone
  // at its own instant (within the interpolation error), and the length scales with the rates.
  const uint32_t in = 44100;
  const auto x = tone(in, 1500.0, 44100);
  const auto y = resample_in_chunks(x, in, 12000, 1024);
  EXPECT_NEAR(double(y.size()), 12000.0, 1.0);
  double worst = 0;
  for (size_t j = 0; j < y.size(); ++j)
    worst = std::max(worst, std::abs(double(y[j]) - std::sin(2.0 * std::numbers::pi * 1500.0 * double(j) / 12000.0)));
  EXPECT_LT(worst, 0.03);
}

TEST(Window, HannShape) {
  EXPECT_DOUBLE_EQ(hann(0.0), 0.0);
  EXPECT_DOUBLE_EQ(hann(0.5), 1.0);
  EXPECT_NEAR(hann(0.25), 0.5, 1e-12);
  const auto w = hann_window(512);
  ASSERT_EQ(w.size(), 512u);
  EXPECT_EQ(w[0], 0.0f);
  for (size_t k = 1; k < 256; ++k) EXPECT_FLOAT_EQ(w[k], w[512 - k]) << k;  // periodic: symmetric about n/2
}

}  // namespace
}  // namespace corvid::dsp
