/*
 * Checks the transform, the tone filters, the rate conversion and the windows against values
 * obtained another way: a direct Fourier sum, a tone's own formula, or a second run over the same
 * input. Random input comes from fixed seeds, so failures can be repeated. Exact equality is
 * demanded where two paths must do the same arithmetic, such as batch against single filters or
 * one block against many; elsewhere a tolerance allows for rounding or the filter's ripple. Most
 * of the rate tests make their input with `tone` and cut and convert it with `convert_in_chunks`.
 */
#include "corvid/dsp/fft.hpp"
#include "corvid/dsp/goertzel.hpp"
#include "corvid/dsp/window.hpp"
#include "corvid/dsp/working_rate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace corvid::dsp {
namespace {

void expect_near(const std::vector<Complex>& got, const std::vector<Complex>& want, float tol) {
  // A size mismatch leaves this helper before the loop could index past the end of `want`; the
  // calling test itself goes on.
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

    // The last bin below the Nyquist bin: 3 for length 8 and 511 for length 1024. For length 2 it
    // is bin 0, so the tone is a constant there.
    const std::size_t m = n / 2 - 1;
    std::vector<Complex> tone(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double phase = 2.0 * std::numbers::pi * double(m * i) / double(n);
      tone[i] = {float(std::cos(phase)), float(std::sin(phase))};
    }
    fft(tone);
    std::vector<Complex> peak(n);
    peak[m] = static_cast<float>(n);
    // The peak grows with the length and rounding errors with it, so the tolerance does too: about
    // 0.00035 for length 8 and 0.032 for length 1024.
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
    // Summed in double precision with each factor computed afresh, so the reference shares neither
    // the twiddle factors nor the float rounding of the transform under test.
    std::complex<double> sum;
    for (std::size_t i = 0; i < n; ++i) {
      sum +=
          std::complex<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k * i) / n);
    }
    direct[k] = Complex(sum);
  }
  auto y = x;
  fft(y);
  expect_near(y, direct, 1e-3f);

  for (auto& v : y) v = std::conj(v);
  fft(y);
  // The transform is unscaled in both directions, so the round trip multiplies by n, which is
  // divided out here.
  for (auto& v : y) v = std::conj(v) / float(n);
  expect_near(y, x, 1e-4f);
}

TEST(Fft, FirstUseOfALengthOnManyThreadsAtOnceGivesOnePlan) {
  // Lengths no other test transforms, so that their plans are made here, by racing threads.
  const std::vector<std::size_t> lengths = {2048, 4096, 16384, 32768};
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  std::vector<std::vector<Complex>> inputs;
  for (std::size_t n : lengths) {
    inputs.emplace_back(n);
    for (auto& v : inputs.back()) v = {dist(rng), dist(rng)};
  }
  constexpr int kThreads = 8;
  // The outer vector has its final size before the threads start and each thread appends only to
  // its own entry, so the results need no lock.
  std::vector<std::vector<std::vector<Complex>>> seen(kThreads);
  {
    // The threads are joined when this vector goes out of scope; the inner block ends before the
    // comparison so that `seen` is complete by then.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (const auto& x : inputs) {
          auto y = x;
          fft(y);
          seen[t].push_back(std::move(y));
        }
      });
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // By now the plan exists, so this run shows whether a racing first use gave the very same bits
    // as a later one.
    auto once_more = inputs[i];
    fft(once_more);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][i], once_more) << lengths[i] << " on thread " << t;
  }
}

TEST(Fft, LengthsThatAreNoPowerOfTwoAreLeftAlone) {
  for (std::size_t n : {3u, 6u, 1000u}) {
    std::vector<Complex> x(n, {1.0f, 2.0f});
    fft(x);
    EXPECT_EQ(x, std::vector<Complex>(n, {1.0f, 2.0f})) << n;
  }
}

TEST(Goertzel, BatchMatchesSingleFiltersExactlyAndPeaksAtTheTone) {
  std::vector<float> x(12000);
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.0f, 0.01f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 12000.0f)) + gauss(rng);
  }
  std::vector<float> freqs;
  for (float f = 900.0f; f <= 1100.0f; f += 10.0f) freqs.push_back(f);  // 21: not a lane multiple
  std::vector<float> batch(freqs.size());
  goertzel_powers(x, freqs, 12000.0f, batch);
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    EXPECT_EQ(batch[i], goertzel_power(x, freqs[i], 12000.0f)) << freqs[i];
  }
  // A full-length sinusoid of amplitude A gives (A·N/2)².
  EXPECT_NEAR(goertzel_power(x, 1000.0f, 12000.0f) / (3000.0f * 3000.0f), 1.0f, 0.02f);
  // With 12000 samples at 12000 Hz the filter's nulls lie 1 Hz apart, so a frequency 100 Hz away
  // sits on a null of the tone and little but the noise remains.
  EXPECT_LT(goertzel_power(x, 1100.0f, 12000.0f), 1e-3f * goertzel_power(x, 1000.0f, 12000.0f));
}

std::vector<float> tone(uint32_t rate, double hz, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
  return x;
}

// Passing the whole length as `chunk` gives the uncut reference. `chunk` must not be 0, or the
// loop would not advance.
std::vector<float> convert_in_chunks(const std::vector<float>& x, uint32_t in, uint32_t out, size_t chunk,
                                     double passband = 3000.0) {
  WorkingRate r(in, out, passband);
  std::vector<float> y;
  for (size_t i = 0; i < x.size(); i += chunk) r.process(std::span(x).subspan(i, std::min(chunk, x.size() - i)), y);
  return y;
}

// Power of y at `hz` relative to a full-scale sine, dB (one Goertzel bin over the whole of y).
double level_db(const std::vector<float>& y, uint32_t rate, double hz) {
  // A full-scale sine over N samples gives (N/2)², hence the division by N²/4. The floor of 1e-30
  // keeps the logarithm finite when the power is zero or rounded below it.
  const double p = goertzel_power(y, float(hz), float(rate));
  return 10.0 * std::log10(std::max(p, 1e-30) / (double(y.size()) * double(y.size()) / 4.0));
}

TEST(WorkingRate, OutputDoesNotDependOnHowTheInputIsCut) {
  for (uint32_t in : {44100u, 11025u, 48000u, 6000u, 12001u, 1000000u}) {
    // At most a second of audio; the cap leaves 60 ms at 1 MHz, a rate high enough to go through
    // the averaging ahead of the filter.
    const auto x = tone(in, 1500.0, std::min<size_t>(in, 60000));
    const auto whole = convert_in_chunks(x, in, 12000, x.size());
    for (size_t chunk : {1u, 7u, 512u, 4096u}) {
      EXPECT_EQ(convert_in_chunks(x, in, 12000, chunk), whole) << in << " Hz in chunks of " << chunk;
    }
  }
}

TEST(WorkingRate, KeepsTheToneItsLevelAndItsInstant) {
  // Every output sample matches the tone at its own instant: no delay, a flat passband, and the
  // length scaled by the rates. The first and last few milliseconds see the silence around it.
  struct Case {
    uint32_t in, out;
    double hz;
  };
  for (const Case c : {Case{44100, 12000, 1500.0}, Case{48000, 12000, 2900.0}, Case{6000, 12000, 1000.0},
                       Case{11025, 12000, 2500.0}, Case{192000, 24000, 2300.0}, Case{2147483647u, 12000, 1500.0}}) {
    const size_t n = c.in > 1000000 ? size_t(1) << 25 : c.in;  // a second, or 16 ms at the absurd rate
    WorkingRate r(c.in, c.out, 3000.0);
    std::vector<float> y, piece;
    for (size_t i = 0; i < n; i += 4096) {  // piece by piece: 16 ms at the absurd rate are 128 MB
      piece.clear();
      for (size_t k = i; k < std::min(n, i + 4096); ++k)
        piece.push_back(float(std::sin(2.0 * std::numbers::pi * c.hz * double(k) / c.in)));
      r.process(piece, y);
    }
    const double expected = double(n) * c.out / c.in;
    EXPECT_LE(double(y.size()), expected + 1.0) << c.in;
    // The output may end up to 10 ms early, because a sample comes out only once the input reaches
    // past its instant. At the absurd rate 187.5 samples are expected, and 67 to 188 are accepted.
    EXPECT_GE(double(y.size()), expected - 0.01 * c.out - 1.0) << c.in;
    double worst = 0;
    // Skips the first 4 ms, 48 samples at 12000 Hz, where the filter still reaches into the
    // silence before the tone.
    for (size_t j = size_t(0.004 * c.out); j < y.size(); ++j)
      worst = std::max(worst, std::abs(double(y[j]) - std::sin(2.0 * std::numbers::pi * c.hz * double(j) / c.out)));
    EXPECT_LT(worst, 2e-3) << c.in << " -> " << c.out;
  }
}

TEST(WorkingRate, WhatWouldFoldIntoTheBandIsGone) {
  // Tones above the output's Nyquist frequency that a plain resampler folds onto 1000 ... 5000 Hz.
  struct Case {
    uint32_t in, out;
    double hz, folds_to;
  };
  // A tone folds to its distance from the nearest multiple of the output rate: 11000 Hz lies 1000
  // below 12000, and 37000 Hz lies 1000 above 36000.
  for (const Case c : {Case{48000, 12000, 11000.0, 1000.0}, Case{48000, 12000, 7000.0, 5000.0},
                       Case{44100, 12000, 10500.0, 1500.0}, Case{192000, 24000, 22000.0, 2000.0},
                       Case{96000, 12000, 37000.0, 1000.0}}) {
    const auto y = convert_in_chunks(tone(c.in, c.hz, c.in), c.in, c.out, 1024);
    // Measured at the frequency where the alias would appear, since the output cannot hold the
    // original tone.
    EXPECT_LT(level_db(y, c.out, c.folds_to), -75.0) << c.hz << " Hz at " << c.in;
  }
}

TEST(WorkingRate, EqualRatesPassTheSamplesThrough) {
  const auto x = tone(12000, 1234.5, 5000);
  EXPECT_EQ(convert_in_chunks(x, 12000, 12000, 333), x);
}

TEST(WorkingRate, PictureDecodersKeepVoiceBandRatesAndReduceFasterOnes) {
  // 48000 and 48001 Hz sit on either side of the limit: the first is kept, the second goes down to
  // 24000.
  for (const auto& [in, working] : {std::pair{6000u, 6000u}, {11025u, 11025u}, {48000u, 48000u}, {48001u, 24000u},
                                   {96000u, 24000u}, {192000u, 24000u}}) {
    EXPECT_EQ(picture_working_rate(in), working) << in;
  }
}

TEST(Window, HannShape) {
  EXPECT_DOUBLE_EQ(hann(0.0), 0.0);
  EXPECT_DOUBLE_EQ(hann(0.5), 1.0);
  EXPECT_NEAR(hann(0.25), 0.5, 1e-12);
  const auto w = hann_window(512);
  ASSERT_EQ(w.size(), 512u);
  EXPECT_EQ(w[0], 0.0f);
  // Starts at 1 because the partner of w[0] would be w[512], past the end; the peak w[256] is its
  // own partner.
  for (size_t k = 1; k < 256; ++k) EXPECT_FLOAT_EQ(w[k], w[512 - k]) << k;  // periodic: symmetric about n/2
}

}  // namespace
}  // namespace corvid::dsp
