/*
 * Adds WSPR transmissions to audio that is already there: a message becomes 162 symbols, sent as
 * tones with continuous phase. Samples are summed, so repeated calls stack several signals in one
 * buffer.
 */
#include "corvid/testing/wspr.hpp"

#include "corvid/wspr/code.hpp"

#include <cmath>
#include <numbers>

namespace corvid::testing {

void add_wspr_symbols(std::vector<float>& audio, double rate, const std::array<uint8_t, 162>& tones,
                      double freq_hz, double start_s, double drift_hz, double amplitude) {
  constexpr double kBaud = 12000.0 / 8192.0;
  const double symbol_len = rate / kBaud;
  // 162 symbols at 12000 / 8192 baud last 110.6 s, so drift_hz is the change over a whole
  // transmission.
  const double drift_rate = drift_hz / 110.6;
  double phase = 0;
  const auto first = static_cast<long>(std::ceil(start_s * rate));
  const auto last = static_cast<long>(std::floor((start_s + 162.0 / kBaud) * rate));
  // With a negative start the loop begins at sample 0, but t still counts from the true start, so
  // the symbols stay in step.
  for (long n = std::max(first, 0L); n < last && n < static_cast<long>(audio.size()); ++n) {
    const double t = (n - start_s * rate) / rate;
    const auto m = std::min(static_cast<long>((n - start_s * rate) / symbol_len), 161L);
    // Centres the four tones on freq_hz: tone 0 lies 1.5 * 1.465, about 2.2 Hz, below it and tone
    // 3 as far above.
    const double f = freq_hz + drift_rate * t + (tones[m] - 1.5) * kBaud;
    audio[n] += static_cast<float>(amplitude * std::sin(phase));
    phase += 2.0 * std::numbers::pi * f / rate;
    if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
  }
}

bool add_wspr(std::vector<float>& audio, double rate, const WsprTone& tone) {
  const auto tones = wspr::channel_symbols(tone.call, tone.grid, tone.power_dbm);
  if (!tones) return false;
  add_wspr_symbols(audio, rate, *tones, tone.freq_hz, tone.start_s, tone.drift_hz, tone.amplitude);
  return true;
}

}  // namespace corvid::testing
