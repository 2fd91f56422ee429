/*
 * Builds one slot of audio by adding each message's tones to a silent buffer at a level set by its
 * SNR, then laying seeded white noise of fixed power over the sum.
 */
#include <cmath>
#include <random>
#include <stdexcept>

#include "corvid/testing/ft8.hpp"

namespace corvid::testing {

std::vector<float> ft8_slot(corvid::ft8::Protocol protocol, const std::vector<Ft8Signal>& signals, uint32_t seed,
                            double rate, bool noise) {
  std::vector<float> audio(size_t(std::lround(corvid::ft8::slot_seconds(protocol) * rate)), 0.0f);
  // Noise of power 1e-4 in 2500 Hz: sigma^2 = 1e-4 * (rate / 2) / 2500.
  const double noise_power_2500 = 1e-4;
  // At 12000 Hz this is sqrt(2.4e-4), about 0.0155.
  const double sigma = std::sqrt(noise_power_2500 * (rate / 2.0) / 2500.0);
  for (const auto& s : signals) {
    auto tones = corvid::ft8::message_tones(s.text, protocol);
    if (!tones) throw std::runtime_error(tones.error());
    // A sine of amplitude a has power a^2 / 2.
    const double amp = std::sqrt(2.0 * noise_power_2500 * std::pow(10.0, s.snr_db / 10.0));
    corvid::ft8::add_signal(audio, rate, *tones, protocol, s.freq_hz, 0.5 + s.dt, amp);
  }
  // Restores the exact slot length, whatever size the buffer has after the signals are added.
  audio.resize(size_t(std::lround(corvid::ft8::slot_seconds(protocol) * rate)));
  if (noise) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    for (float& x : audio) x = float(x + g(rng));
  }
  return audio;
}

}  // namespace corvid::testing
