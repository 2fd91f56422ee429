#include "corvid/dsp/working_rate.hpp"

#include "corvid/dsp/rate_range.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace corvid::dsp {
namespace {

// Audio the picture decoders take as it is, and the rate faster audio is brought to.
constexpr uint32_t kHighestPictureRate = 48000;
constexpr uint32_t kReducedPictureRate = 24000;

// Filter design: the stop-band attenuation (16-bit audio has some 96 dB of range, the decoders'
// weakest signals sit 20 dB or more above the quantisation noise), the share of the Nyquist
// frequency a passband may reach, and the kernel table's size. A ratio of rates that needs more
// phases than the table holds takes the nearest one: with 4096 phases an output instant is off
// by at most 1/8192 of an input sample, which for a 3 kHz tone at 11025 Hz is an error 74 dB
// below the tone. Long kernels (fast input) get fewer phases so that the table stays within
// kMostKernelValues, but their samples are shorter by as much: the error stays near 78 dB down.
constexpr double kStopBandDb = 80.0;
constexpr double kWidestPassband = 0.9;
constexpr uint64_t kMostPhases = 4096;
constexpr uint64_t kMostKernelValues = uint64_t(1) << 18;

// Kaiser's estimates for a window reaching kStopBandDb: its shape parameter, and the filter
// length in samples for a transition `width` (as a share of the sample rate).
constexpr double kKaiserBeta = 0.1102 * (kStopBandDb - 8.7);
double kaiser_length(double width) { return (kStopBandDb - 7.95) / (14.36 * width); }

// The modified Bessel function I0, by its power series (converges fast for the beta used here).
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  const double quarter_x2 = x * x / 4.0;
  for (int k = 1; k < 64 && term > 1e-12 * sum; ++k) {
    term *= quarter_x2 / (double(k) * double(k));
    sum += term;
  }
  return sum;
}

double kaiser(double u) {  // u in -1 ... 1
  const double r = 1.0 - u * u;
  return r <= 0.0 ? 0.0 : bessel_i0(kKaiserBeta * std::sqrt(r)) / bessel_i0(kKaiserBeta);
}

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

}  // namespace

uint32_t picture_working_rate(uint32_t input_rate) {
  return input_rate <= kHighestPictureRate ? input_rate : kReducedPictureRate;
}

WorkingRate::WorkingRate(uint32_t input_rate, uint32_t output_rate, double passband_hz)
    : input_rate_(std::max<uint32_t>(input_rate, 1)),
      output_rate_(std::max<uint32_t>(output_rate, 1)),
      pre_(BoxcarDecimator::factor_for(input_rate_, kHighestAudioRate, kHighestAudioRate)),
      pass_through_(input_rate_ == output_rate_) {
  if (pass_through_) return;
  // Output k stands for input position k * input / output; an averaged sample m for the middle
  // of its group, m * q + (q - 1) / 2. In averaged samples output k lies at
  // (2 k input - (q - 1) output) / (2 q output).
  const uint64_t q = pre_.factor();
  uint64_t num = 2 * uint64_t(input_rate_);
  den_ = 2 * q * output_rate_;
  uint64_t lead = (q - 1) * output_rate_;
  const uint64_t common = std::gcd(std::gcd(num, den_), lead);
  num /= common;
  den_ /= common;
  lead /= common;
  step_whole_ = num / den_;
  step_frac_ = num % den_;
  whole_ = -int64_t(lead / den_);
  frac_ = lead % den_;
  if (frac_ != 0) {
    whole_ -= 1;
    frac_ = den_ - frac_;
  }

  const double rate = double(input_rate_) / double(pre_.factor());
  const double nyquist = std::min(rate, double(output_rate_)) / 2.0;
  const double pass = std::clamp(passband_hz, 0.0, kWidestPassband * nyquist);
  const double cutoff = (pass + nyquist) / 2.0 / rate;  // cycles per input sample
  half_ = std::max<std::size_t>(1, std::size_t(std::ceil(kaiser_length((nyquist - pass) / rate) / 2.0)));
  const std::size_t taps = 2 * half_;
  phases_ = std::min({den_, kMostPhases, std::max<uint64_t>(1, kMostKernelValues / taps)});
  kernel_.resize(std::size_t(phases_) * taps);
  for (uint64_t p = 0; p < phases_; ++p) {
    const double phase = double(p) / double(phases_);
    float* row = kernel_.data() + p * taps;
    double sum = 0.0;
    for (std::size_t t = 0; t < taps; ++t) {
      // Tap t weighs input sample n - half + 1 + t for an output at n + phase.
      const double distance = double(t) - double(half_) + 1.0 - phase;
      const double h = 2.0 * cutoff * sinc(2.0 * cutoff * distance) * kaiser(distance / double(half_));
      row[t] = float(h);
      sum += h;
    }
    for (std::size_t t = 0; t < taps; ++t) row[t] = float(row[t] / sum);  // unit gain at 0 Hz
  }
  // Silence before the first sample, so the first outputs have their whole kernel.
  held_from_ = std::min<int64_t>(whole_, 0) - int64_t(half_) + 1;
  held_.assign(std::size_t(-held_from_), 0.0f);
}

std::span<const float> WorkingRate::reduce(std::span<const float> block, std::vector<float>& scratch) {
  if (pass_through_) return block;
  scratch.clear();
  process(block, scratch);
  return scratch;
}

void WorkingRate::process(std::span<const float> block, std::vector<float>& out) {
  if (pass_through_) {
    out.insert(out.end(), block.begin(), block.end());
    return;
  }
  for (float x : block) {
    if (float y; pre_.push(x, y)) held_.push_back(y);
  }
  filter(out);
}

void WorkingRate::filter(std::vector<float>& out) {
  const std::size_t taps = 2 * half_;
  const int64_t held_end = held_from_ + int64_t(held_.size());
  while (true) {
    int64_t n = whole_;
    uint64_t p = (frac_ * phases_ + den_ / 2) / den_;
    if (p == phases_) {
      p = 0;
      ++n;
    }
    if (n + int64_t(half_) >= held_end) break;  // its last tap, n + half, has not arrived
    const float* x = held_.data() + (n - int64_t(half_) + 1 - held_from_);
    const float* h = kernel_.data() + p * taps;
    float y = 0.0f;
    for (std::size_t t = 0; t < taps; ++t) y += h[t] * x[t];
    out.push_back(y);
    whole_ += int64_t(step_whole_);
    frac_ += step_frac_;
    if (frac_ >= den_) {
      frac_ -= den_;
      ++whole_;
    }
  }
  // Keep what the next output needs.
  const int64_t first_needed = whole_ - int64_t(half_) + 1;
  if (first_needed > held_from_) {
    const auto drop = std::min<int64_t>(first_needed - held_from_, int64_t(held_.size()));
    held_.erase(held_.begin(), held_.begin() + drop);
    held_from_ += drop;
  }
}

}  // namespace corvid::dsp
