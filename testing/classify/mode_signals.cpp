/*
 * Synthesises mono test audio for several kinds of radio signal, plus a colour ramp image. The
 * keyed generators first lay out a schedule of marks, bits, tones or segments, then walk the
 * samples in time order and feed the frequency in force to an Osc, so tones change without a phase
 * jump. Randomness comes solely from the caller's seed through a local generator, so the order of
 * the draws is part of the result: adding or moving one changes the signal that follows. Amplitude
 * is the peak for the keyed signals, but about three times the rms for the noise and the comb.
 */
#include "corvid/testing/mode_signals.hpp"

#include "corvid/classify/fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace corvid::testing {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Phase-continuous sine source.
struct Osc {
  double rate;
  double phase = 0.0;
  // Returns the sine at the present phase and only then advances it, so a new frequency changes
  // the slope and never the value. The first sample is therefore 0.
  double next(double freq) {
    const double v = std::sin(phase);
    // Wrapping keeps the phase small, so long signals do not lose precision in the sine.
    phase = std::fmod(phase + kTwoPi * freq / rate, kTwoPi);
    return v;
  }
};

// Negative durations count as zero, and the count is rounded, not truncated: 0.0321 s at 12000 Hz
// is 385.2, giving 385 samples.
std::size_t samples_for(double rate, double seconds) {
  return static_cast<std::size_t>(std::llround(std::max(seconds, 0.0) * rate));
}

}  // namespace

// Grows a with silence when b is longer and never shortens it. The sum is not clipped, so callers
// must leave headroom.
void mix_into(std::vector<float>& a, std::span<const float> b) {
  if (a.size() < b.size()) a.resize(b.size(), 0.0f);
  for (std::size_t i = 0; i < b.size(); ++i) a[i] += b[i];
}

std::vector<float> morse_like(double rate, double freq_hz, double seconds, double wpm,
                              double amplitude, uint32_t seed) {
  const std::size_t n = samples_for(rate, seconds);
  // Length of a dot in seconds: 0.06 at 20 wpm. It must be positive, because the schedule loop
  // ends only by t moving forward.
  const double unit = 1.2 / wpm;
  std::mt19937 rng(seed);
  // Key-down intervals in seconds.
  std::vector<std::pair<double, double>> marks;
  double t = 0.0;
  int letters = 0;
  while (t < seconds) {
    const int elements = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int e = 0; e < elements; ++e) {
      const double len = std::bernoulli_distribution(0.5)(rng) ? 3.0 * unit : unit;
      marks.emplace_back(t, t + len);
      t += len + unit;
    }
    // One unit of gap already follows the last element, so adding 2 makes the 3-unit letter gap,
    // and adding 6 after each fifth letter makes the 7-unit word gap.
    t += (++letters % 5 == 0) ? 6.0 * unit : 2.0 * unit;
  }
  std::vector<float> out(n);
  Osc osc{rate};
  const double ramp = 0.005;
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double now = double(i) / rate;
    while (m < marks.size() && marks[m].second + ramp < now) ++m;
    double key = 0.0;
    if (m < marks.size()) {
      const auto [on, off] = marks[m];
      // The edges are centred on the nominal times: key is 0.5 exactly at on, reaching 0 at 2.5 ms
      // before and 1 at 2.5 ms after. The smaller distance decides, so one expression serves both
      // edges.
      key = std::clamp(std::min(now - on, off - now) / ramp + 0.5, 0.0, 1.0);
    }
    const double shape = 0.5 - 0.5 * std::cos(std::numbers::pi * key);
    // The oscillator is stepped during gaps too, which keeps the carrier coherent from one mark to
    // the next.
    out[i] = float(amplitude * shape * osc.next(freq_hz));
  }
  return out;
}

std::vector<float> fsk_like(double rate, double mark_hz, double shift_hz, double baud,
                            double seconds, double amplitude, uint32_t seed) {
  const std::size_t n = samples_for(rate, seconds);
  std::mt19937 rng(seed);
  std::vector<float> out(n);
  Osc osc{rate};
  const double bit = 1.0 / baud;
  std::vector<std::pair<double, bool>> bits;  // (end time, mark)
  double t = 0.0;
  // Runs one bit past the end so that the last sample still falls inside a scheduled bit. Each
  // frame takes 7.5 bits: a start at the shifted tone, five random data bits and a 1.5-bit stop at
  // mark.
  while (t < seconds + bit) {
    bits.emplace_back(t += bit, false);
    for (int b = 0; b < 5; ++b) bits.emplace_back(t += bit, std::bernoulli_distribution(0.5)(rng));
    bits.emplace_back(t += 1.5 * bit, true);
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double now = double(i) / rate;
    while (k + 1 < bits.size() && bits[k].first <= now) ++k;
    // The second tone lies above the mark here, whereas rtty_eighths puts it below.
    out[i] = float(amplitude * osc.next(bits[k].second ? mark_hz : mark_hz + shift_hz));
  }
  return out;
}

std::vector<float> bpsk31_like(double rate, double freq_hz, double seconds, double amplitude,
                               uint32_t seed, double idle_seconds) {
  const std::size_t n = samples_for(rate, seconds);
  const double symbol = 1.0 / 31.25;
  std::mt19937 rng(seed);
  std::vector<int> bits;
  while (double(bits.size()) * symbol < std::min(idle_seconds, seconds + symbol)) bits.push_back(0);
  // Each random code starts and ends with 1 and has no two zeros in a row inside, so the 00
  // appended to it marks a boundary unambiguously. Scheduling one symbol beyond the end keeps
  // sign[s + 1] valid below.
  while (double(bits.size()) * symbol < seconds + symbol) {
    const int len = std::uniform_int_distribution<int>(1, 9)(rng);
    bits.push_back(1);
    for (int b = 1; b < len; ++b) {
      bits.push_back(bits.back() == 0 ? 1 : int(std::bernoulli_distribution(0.6)(rng)));
    }
    if (bits.back() == 0) bits.push_back(1);
    bits.push_back(0);
    bits.push_back(0);
  }
  // Baseband sign per symbol: a zero bit reverses the phase.
  std::vector<double> sign(bits.size() + 1, 1.0);
  for (std::size_t i = 0; i < bits.size(); ++i) sign[i + 1] = bits[i] == 0 ? -sign[i] : sign[i];
  std::vector<float> out(n);
  Osc osc{rate};
  for (std::size_t i = 0; i < n; ++i) {
    const double now = double(i) / rate;
    const auto s = static_cast<std::size_t>(now / symbol);
    const double frac = now / symbol - double(s);
    const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * frac);
    // Equal signs give a constant level. Opposite signs swing through zero at mid-symbol: a
    // quarter of the way in, w is 0.146 and a is 0.707 of the old sign.
    const double a = sign[s] * (1.0 - w) + sign[s + 1] * w;
    out[i] = float(amplitude * a * osc.next(freq_hz));
  }
  return out;
}

std::vector<float> mfsk(double rate, double base_hz, double spacing_hz, double symbol_seconds,
                        std::span<const int> tones, double amplitude) {
  // Empty tones give n = 0, so the loop below never evaluates size() - 1. Otherwise that clamp
  // catches a last sample which rounding pushes past the final symbol.
  const std::size_t n = samples_for(rate, symbol_seconds * double(tones.size()));
  std::vector<float> out(n);
  Osc osc{rate};
  for (std::size_t i = 0; i < n; ++i) {
    const auto s =
        std::min(static_cast<std::size_t>(double(i) / rate / symbol_seconds), tones.size() - 1);
    out[i] = float(amplitude * osc.next(base_hz + spacing_hz * tones[s]));
  }
  return out;
}

std::vector<float> mfsk_random(double rate, double base_hz, double spacing_hz, int tone_count,
                               double symbol_seconds, int symbols, double amplitude,
                               uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> tones(static_cast<std::size_t>(std::max(symbols, 0)));
  for (int& t : tones) t = std::uniform_int_distribution<int>(0, tone_count - 1)(rng);
  if (tones.empty()) return {};
  return mfsk(rate, base_hz, spacing_hz, symbol_seconds, tones, amplitude);
}

std::vector<float> band_noise(double rate, double low_hz, double high_hz, double seconds,
                              bool syllables, double amplitude, uint32_t seed) {
  const std::size_t n = samples_for(rate, seconds);
  if (n == 0) return {};
  // Rounds the transform length up to a power of two, such as 16384 for n = 12000; only the first
  // n results are kept.
  std::size_t len = 1;
  while (len < n) len <<= 1;
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss;
  // Random spectrum inside the band only; its inverse transform is band-limited Gaussian noise.
  std::vector<classify::Complex> spec(len);
  const double bin = rate / double(len);
  for (std::size_t k = 1; k < len / 2; ++k) {
    const double f = double(k) * bin;
    if (f >= low_hz && f <= high_hz) spec[k] = {gauss(rng), gauss(rng)};
  }
  // A forward transform of the conjugate is the conjugate of the unscaled inverse. Taking the real
  // part makes the conjugation irrelevant, and the rms normalisation below removes the scale.
  for (auto& v : spec) v = std::conj(v);
  classify::fft(spec);
  std::vector<float> out(n);
  double power = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = spec[i].real();
    power += double(out[i]) * out[i];
  }
  // Sets the rms to a third of amplitude, so rare peaks can exceed it. A band that contains no bin
  // has zero power and yields silence. The rms is measured before the syllable envelope, which
  // lowers it further.
  const double gain = power > 0.0 ? amplitude / 3.0 / std::sqrt(power / double(n)) : 0.0;
  std::vector<double> envelope(n, 1.0);
  if (syllables) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::fill(envelope.begin(), envelope.end(), 0.0);
    double t = 0.0;
    while (t < seconds) {
      const double len_s = 0.12 + 0.18 * uni(rng);
      const double level = 0.5 + 0.5 * uni(rng);
      const std::size_t first = samples_for(rate, t), count = samples_for(rate, len_s);
      for (std::size_t i = 0; i < count && first + i < n; ++i) {
        // A half sine starts each syllable at zero and brings it back close to zero, avoiding
        // clicks at its ends.
        envelope[first + i] = level * std::sin(std::numbers::pi * double(i) / double(count));
      }
      t += len_s + 0.04 + 0.08 * uni(rng);
      if (uni(rng) < 0.15) t += 0.3 + 0.3 * uni(rng);
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = float(out[i] * gain * envelope[i]);
  return out;
}

std::vector<float> tone_comb(double rate, double low_hz, double high_hz, double spacing_hz,
                             double seconds, double amplitude, uint32_t seed) {
  const std::size_t n = samples_for(rate, seconds);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, kTwoPi);
  std::vector<double> out(n, 0.0);
  // Counted for the gain: unit sines at different frequencies add in power, so 8 tones have an rms
  // of 2 and the gain becomes amplitude / 6.
  std::size_t tones = 0;
  for (double f = low_hz; f <= high_hz; f += spacing_hz, ++tones) {
    const double phase = uni(rng), step = kTwoPi * f / rate;
    for (std::size_t i = 0; i < n; ++i) out[i] += std::sin(phase + step * double(i));
  }
  // Random phases keep the peak near three times the rms.
  const double gain = tones ? amplitude / 3.0 / std::sqrt(double(tones) / 2.0) : 0.0;
  std::vector<float> result(n);
  for (std::size_t i = 0; i < n; ++i) result[i] = float(out[i] * gain);
  return result;
}

std::vector<float> sstv_like(double rate, double seconds, double amplitude, uint32_t seed) {
  const std::size_t n = samples_for(rate, seconds);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  // Segments of (duration s, frequency Hz) for each line.
  std::vector<std::pair<double, double>> plan;
  double t = 0.0;
  while (t < seconds) {
    plan.emplace_back(0.004862, 1200.0);
    plan.emplace_back(0.000572, 1500.0);
    for (int colour = 0; colour < 3; ++colour) {
      const double cycles = 1.0 + 6.0 * uni(rng), offset = kTwoPi * uni(rng);
      for (int px = 0; px < 320; ++px) {
        const double v = std::clamp(0.5 + 0.35 * std::sin(kTwoPi * cycles * px / 320.0 + offset) +
                                        0.15 * (2.0 * uni(rng) - 1.0),
                                    0.0, 1.0);
        // Brightness 0 to 1 maps to 1500 to 2300 Hz, so mid-grey is 1900 Hz.
        plan.emplace_back(0.0004576, 1500.0 + 800.0 * v);
      }
      plan.emplace_back(0.000572, 1500.0);
    }
    // Must equal the sum of the segments pushed for one line: 0.004862 + 0.000572 + 3 × (320 ×
    // 0.0004576 + 0.000572) = 0.446446 s.
    t += 0.446446;
  }
  std::vector<float> out(n);
  Osc osc{rate};
  // Segment ends are summed in seconds, not samples. A pixel lasts about 5.49 samples at 12000 Hz,
  // and rounding each one would make the lines drift.
  std::size_t seg = 0;
  double seg_end = plan.front().first;
  for (std::size_t i = 0; i < n; ++i) {
    const double now = double(i) / rate;
    while (now >= seg_end && seg + 1 < plan.size()) seg_end += plan[++seg].first;
    out[i] = float(amplitude * osc.next(plan[seg].second));
  }
  return out;
}

RgbImage ramp_picture(uint32_t width, uint32_t height) {
  RgbImage img{width, height, std::vector<uint8_t>(std::size_t(width) * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = img.rgb.data() + 3 * (std::size_t(y) * width + x);
      // The divisor is at least 1, so a picture one pixel wide does not divide by zero. With width
      // 5, x = 2 gives red 127 and blue 128.
      p[0] = static_cast<uint8_t>(255 * x / std::max<uint32_t>(width - 1, 1));
      p[1] = static_cast<uint8_t>(255 * y / std::max<uint32_t>(height - 1, 1));
      p[2] = static_cast<uint8_t>(255 - p[0]);
    }
  }
  return img;
}

}  // namespace corvid::testing
