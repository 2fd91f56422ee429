/*
 * Turns message text into a transmit signal: pack77 makes the payload, payload_tones the channel
 * tones, and add_signal mixes those tones into an audio buffer. The kit does the packing and
 * coding, while the waveform is built here. Pass the same protocol to the tone and audio steps,
 * since a tone list does not carry it.
 */
#include "corvid/ft8/encode.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kit/codec.hpp"
#include "kit/message.hpp"

namespace corvid::ft8 {

double symbol_period(Protocol protocol) { return protocol == Protocol::Ft8 ? 0.16 : 0.048; }
int symbol_count(Protocol protocol) { return protocol == Protocol::Ft8 ? 79 : 105; }
double slot_seconds(Protocol protocol) { return protocol == Protocol::Ft8 ? 15.0 : 7.5; }

std::expected<Payload, std::string> pack77(std::string_view text) {
  Payload p{};
  auto r = kit::pack_text(text, p.data());
  if (!r) return std::unexpected(r.error());
  return p;
}

std::vector<uint8_t> payload_tones(const Payload& payload, Protocol protocol) {
  return kit::payload_tones(payload.data(), protocol == Protocol::Ft8 ? kit::Protocol::Ft8 : kit::Protocol::Ft4);
}

std::expected<std::vector<uint8_t>, std::string> message_tones(std::string_view text, Protocol protocol) {
  auto p = pack77(text);
  if (!p) return std::unexpected(p.error());
  return payload_tones(*p, protocol);
}

uint32_t call_hash(std::string_view call, int bits) { return kit::call_hash(call, bits); }

void add_signal(std::vector<float>& audio, double rate, std::span<const uint8_t> tones, Protocol protocol,
                double freq_hz, double start_s, double amplitude) {
  if (tones.empty() || rate <= 0) return;
  const double period = symbol_period(protocol);
  const double spacing = 1.0 / period;
  // Gaussian frequency pulses (bandwidth-time product 2 for FT8, 1 for FT4) keep the spectrum
  // narrow; the ends are shaped with short raised-cosine ramps.
  const double bt = protocol == Protocol::Ft8 ? 2.0 : 1.0;
  const double k = std::numbers::pi * std::sqrt(2.0 / std::log(2.0)) * bt;
  // The erf terms of neighbouring pulses cancel, so the pulses sum to 1 and a run of equal tones
  // gives a deviation of exactly that tone, but for a negligible tail.
  auto pulse = [k](double t) { return 0.5 * (std::erf(k * (t + 0.5)) - std::erf(k * (t - 0.5))); };
  const double sps = period * rate;
  // Rounding the whole length rather than each symbol keeps fractions from piling up: FT4 at 11025
  // Hz has 529.2 samples per symbol, and 105 symbols make 55566.
  const auto n = static_cast<long>(std::llround(double(tones.size()) * sps));
  const long first = std::lround(start_s * rate);
  if (first + n > long(audio.size())) audio.resize(size_t(std::max(0L, first + n)), 0.0f);
  // At 12000 Hz this is 240 samples for FT8 and 576, one whole symbol, for FT4.
  const double ramp = protocol == Protocol::Ft8 ? sps / 8.0 : sps;
  const int ns = int(tones.size());
  double phase = 0.0;
  for (long i = 0; i < n; ++i) {
    const double t = (double(i) + 0.5) / sps;  // time in symbols
    const int s = int(t);
    double dev = 0.0;
    for (int j = s - 2; j <= s + 2; ++j) {
      int tone = tones[std::clamp(j, 0, ns - 1)];
      dev += tone * pulse(t - j - 0.5);
    }
    phase += 2.0 * std::numbers::pi * (freq_hz + spacing * dev) / rate;
    if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
    double env = 1.0;
    if (double(i) < ramp) env = 0.5 * (1.0 - std::cos(std::numbers::pi * double(i) / ramp));
    else if (double(n - 1 - i) < ramp) env = 0.5 * (1.0 - std::cos(std::numbers::pi * double(n - 1 - i) / ramp));
    const long at = first + i;
    // Samples before the buffer are skipped only here, after the phase has advanced, so a signal
    // with a negative start enters at the right phase.
    if (at >= 0) audio[size_t(at)] += float(amplitude * env * std::sin(phase));
  }
}

}  // namespace corvid::ft8
