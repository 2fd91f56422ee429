/*
 * Adds white Gaussian noise at a chosen signal-to-noise ratio and appends sine tones. A seed
 * repeats its noise exactly with the same standard library.
 */
#include "corvid/testing/signal.hpp"

#include <cmath>
#include <numbers>
#include <random>

namespace corvid::testing {

double mean_power(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float x : samples) sum += double(x) * x;
  return sum / double(samples.size());
}

void add_noise(std::vector<float>& samples, double rate, double snr_db, double signal_power,
               uint32_t seed) {
  // Noise power in 2500 Hz is a fraction 2500 / (rate / 2) of the white noise's whole power.
  const double noise_in_band = signal_power / std::pow(10.0, snr_db / 10.0);
  // At a rate of 12000 the band up to 6000 Hz holds 6000 / 2500 = 2.4 times the noise power wanted
  // in 2500 Hz.
  const double sigma = std::sqrt(noise_in_band * (rate / 2.0) / 2500.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, sigma);
  for (float& x : samples) x = static_cast<float>(x + gauss(rng));
}

// The power is the mean over the whole buffer, so silent stretches lower it and the noise with it.
void add_noise(std::vector<float>& samples, double rate, double snr_db, uint32_t seed) {
  add_noise(samples, rate, snr_db, mean_power(samples), seed);
}

// The caller keeps phase between calls, so that consecutive tones join without a jump.
void append_tone(std::vector<float>& out, double rate, double freq_hz, double seconds,
                 double amplitude, double& phase) {
  const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
  const double step = 2.0 * std::numbers::pi * freq_hz / rate;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<float>(amplitude * std::sin(phase)));
    phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
  }
}

}  // namespace corvid::testing
