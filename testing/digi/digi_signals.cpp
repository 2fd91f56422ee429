/*
 * Turns text into audio for Morse, radioteletype and BPSK31 in layers: text becomes key timings,
 * codes or bits, and a lower function renders those as samples. The lower layers can be called
 * directly to make irregular signals. Each renderer adds the optional noise last, over the lead
 * and tail as well, so everything before that step is deterministic without a seed.
 */
#include "corvid/testing/digi_signals.hpp"

#include "corvid/digi/cw.hpp"
#include "corvid/digi/psk31.hpp"
#include "corvid/digi/rtty.hpp"
#include "corvid/testing/signal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace corvid::testing {
namespace {

constexpr double kPi = std::numbers::pi;

// The signal power handed over is that of the steady carrier, 0.125 for amplitude 0.5, not one
// measured from the samples. Silence, key-up time and a weakened space tone therefore do not shift
// the SNR reference.
void maybe_noise(std::vector<float>& out, double rate, double amplitude,
                 const std::optional<Noise>& noise) {
  if (noise) add_noise(out, rate, noise->snr_db, amplitude * amplitude / 2.0, noise->seed);
}

// 0 → 1 over u in [0, 1] along a raised cosine.
double smooth(double u) {
  if (u <= 0.0) return 0.0;
  if (u >= 1.0) return 1.0;
  return 0.5 - 0.5 * std::cos(kPi * u);
}

}  // namespace

// ---- Morse ----------------------------------------------------------------------------------

std::vector<float> cw_keying(std::span<const double> on_off_ms, double rate, const CwSignal& p) {
  double total_ms = 0.0;
  for (double d : on_off_ms) total_ms += d;
  const double lead = p.lead_s, body = total_ms / 1000.0;
  const auto n = static_cast<std::size_t>(std::llround((lead + body + p.tail_s) * rate));
  std::vector<double> env(n, 0.0);
  const double r = p.rise_ms / 1000.0;

  double t0 = lead;
  for (std::size_t k = 0; k < on_off_ms.size(); ++k) {
    const double t1 = t0 + on_off_ms[k] / 1000.0;
    if (k % 2 == 0) {
      // The window reaches half a rise time beyond the nominal edges, because the ramps are
      // centred on them. With no lead it begins before sample 0 and is cut there.
      const auto from = static_cast<std::ptrdiff_t>(std::floor((t0 - r / 2.0) * rate));
      const auto to = static_cast<std::ptrdiff_t>(std::ceil((t1 + r / 2.0) * rate));
      for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(from, 0);
           i <= to && i < static_cast<std::ptrdiff_t>(n); ++i) {
        const double t = double(i) / rate;
        // The product of a rising and a falling ramp gives 0.5 at either nominal edge of a mark
        // longer than the rise time. Zero rise time selects hard keying instead of dividing by
        // zero.
        const double e = r > 0.0 ? smooth((t - t0) / r + 0.5) * smooth((t1 - t) / r + 0.5)
                                 : (t >= t0 && t < t1 ? 1.0 : 0.0);
        // Added rather than assigned, since the ramps of neighbouring marks can overlap across a
        // very short gap; the sum is capped at 1 when rendered.
        env[static_cast<std::size_t>(i)] += e;
      }
    }
    t0 = t1;
  }
  std::vector<float> out(n);
  const double w = 2.0 * kPi * p.tone_hz / rate;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(p.amplitude * std::min(env[i], 1.0) * std::sin(w * double(i)));
  }
  maybe_noise(out, rate, p.amplitude, p.noise);
  return out;
}

// An odd number of entries means the last one is a mark, an even number that it is a gap; the
// branches below rely on this. At 20 wpm, ".- /." gives 60, 60, 180, 420, 60 ms.
std::vector<double> morse_timing(std::string_view morse, double wpm) {
  const double dot = 1200.0 / wpm;
  std::vector<double> seg;  // alternating down, up
  for (char c : morse) {
    if (c == '.' || c == '-') {
      if (seg.size() % 2 == 1) seg.push_back(dot);  // element gap inside a character
      seg.push_back(c == '.' ? dot : 3.0 * dot);
    } else if (!seg.empty()) {
      const double gap = c == '/' ? 7.0 * dot : 3.0 * dot;
      if (seg.size() % 2 == 1) {
        seg.push_back(gap);
      } else {
        // Consecutive separators keep the longest gap instead of adding up, so a slash with spaces
        // around it is still 7 dots.
        seg.back() = std::max(seg.back(), gap);
      }
    }
  }
  // Gaps always go between two marks; a trailing gap belongs to the tail instead.
  if (!seg.empty() && seg.size() % 2 == 0) seg.pop_back();
  return seg;
}

std::vector<float> cw_morse(std::string_view morse, double rate, const CwSignal& p) {
  return cw_keying(morse_timing(morse, p.wpm), rate, p);
}

std::vector<float> cw_signal(std::string_view text, double rate, const CwSignal& p) {
  std::string morse;
  for (char c : text) {
    if (c == ' ') {
      morse += '/';
      continue;
    }
    const auto sym = digi::morse_symbol(c);
    // Skipping before the separator is added means an unknown character leaves no extra gap. "A B"
    // becomes ".-/-...", with no space next to the slash.
    if (sym.empty()) continue;
    if (!morse.empty() && morse.back() != '/') morse += ' ';
    morse += sym;
  }
  return cw_morse(morse, rate, p);
}

// ---- Radioteletype --------------------------------------------------------------------------

std::vector<uint8_t> ita2_encode(std::string_view text) {
  // The opening letters shift puts the receiver in the state that figures = false assumes.
  std::vector<uint8_t> codes{digi::kIta2Letters};
  bool figures = false;
  for (char c : text) {
    const auto code = digi::ita2_code(c);
    if (!code) continue;
    // A shift is sent only when the code depends on it and the state differs, so "12" becomes
    // letters, figures, 1, 2.
    if (!code->either && code->figures != figures) {
      figures = code->figures;
      codes.push_back(figures ? digi::kIta2Figures : digi::kIta2Letters);
    }
    codes.push_back(code->code);
    // Unshift-on-space, as RTTY programs send: a space returns to letters, so figures after it
    // need the figures shift again.
    if (code->code == digi::kIta2Space) figures = false;
  }
  return codes;
}

std::vector<uint8_t> rtty_frame_eighths(uint8_t code, double stop_bits) {
  std::vector<uint8_t> marks(8, 0);
  for (int bit = 0; bit < 5; ++bit) marks.insert(marks.end(), 8, (code >> bit) & 1);
  // Stop length is rounded to whole eighths: 1.5 bits give 12, for 60 in the frame, and 1.42 bits
  // give 11.
  marks.insert(marks.end(), static_cast<std::size_t>(std::lround(stop_bits * 8.0)), 1);
  return marks;
}

std::vector<float> rtty_eighths(std::span<const uint8_t> marks, double rate, const RttySignal& p) {
  const double unit = 1.0 / (8.0 * p.baud);
  const double body = double(marks.size()) * unit;
  const auto n = static_cast<std::size_t>(std::llround((p.lead_s + body + p.tail_s) * rate));
  std::vector<float> out(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate - p.lead_s;
    bool mark = true;
    // Outside the body the line rests at mark. With no marks body is 0, so this test also keeps
    // marks.size() - 1 from being evaluated on an empty span.
    if (t >= 0.0 && t < body) {
      mark = marks[std::min(static_cast<std::size_t>(t / unit), marks.size() - 1)] != 0;
    }
    const double f = mark ? p.mark_hz : p.mark_hz - p.shift_hz;
    const double a = mark ? p.amplitude : p.amplitude * p.space_gain;
    out[i] = static_cast<float>(a * std::sin(phase));
    // One phase serves both tones and advances after each sample, so a tone change does not break
    // the waveform.
    phase = std::fmod(phase + 2.0 * kPi * f / rate, 2.0 * kPi);
  }
  maybe_noise(out, rate, p.amplitude, p.noise);
  return out;
}

std::vector<float> rtty_codes(std::span<const uint8_t> codes, double rate, const RttySignal& p) {
  std::vector<uint8_t> marks;
  for (uint8_t code : codes) {
    const auto frame = rtty_frame_eighths(code, p.stop_bits);
    marks.insert(marks.end(), frame.begin(), frame.end());
  }
  return rtty_eighths(marks, rate, p);
}

std::vector<float> rtty_signal(std::string_view text, double rate, const RttySignal& p) {
  return rtty_codes(ita2_encode(text), rate, p);
}

// ---- BPSK31 ---------------------------------------------------------------------------------

std::vector<bool> varicode_bits(std::string_view text) {
  std::vector<bool> bits;
  for (char c : text) {
    const auto code = digi::varicode_code(c);
    if (code.empty()) continue;
    for (char b : code) bits.push_back(b == '1');
    bits.push_back(false);
    bits.push_back(false);
  }
  return bits;
}

std::vector<float> psk31_bits(const std::vector<bool>& bits, double rate, const Psk31Signal& p) {
  // Zeros are reversals, so the default 4 s lead is 125 of them. Lead and tail are rounded to
  // whole symbols: a 1 s tail is 31.
  std::vector<bool> all(static_cast<std::size_t>(std::lround(p.lead_s * p.baud)), false);
  all.insert(all.end(), bits.begin(), bits.end());
  all.insert(all.end(), static_cast<std::size_t>(std::lround(p.tail_s * p.baud)), false);

  const double sym = rate / p.baud;
  const auto n = static_cast<std::size_t>(std::llround(double(all.size()) * sym));
  std::vector<float> out(n);
  const double w = 2.0 * kPi * p.carrier_hz / rate;
  double sign = 1.0;
  // An impossible index makes the first sample count as the start of a new symbol.
  std::size_t k_done = SIZE_MAX;
  double prev = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The symbol is derived from the sample index each time, so a fractional length, such as 352.8
    // samples at 11025 Hz, does not build up error.
    const auto k = std::min(static_cast<std::size_t>(double(i) / sym), all.size() - 1);
    // Runs once per symbol: the sign must flip a single time for a 0, while prev holds the sign to
    // swing away from.
    if (k != k_done) {
      prev = sign;
      if (!all[k]) sign = -sign;
      k_done = k;
    }
    // A reversal swings the amplitude through zero along a half cosine over the whole symbol.
    double base = sign;
    if (prev != sign) {
      const double u = (double(i) - double(k) * sym) / sym;
      // Runs from prev at u = 0 to -prev, the new sign, at u = 1, and so meets the next symbol
      // without a step.
      base = prev * std::cos(kPi * u);
    }
    out[i] = static_cast<float>(p.amplitude * base * std::cos(w * double(i)));
  }
  maybe_noise(out, rate, p.amplitude, p.noise);
  return out;
}

std::vector<float> psk31_signal(std::string_view text, double rate, const Psk31Signal& p) {
  return psk31_bits(varicode_bits(text), rate, p);
}

}  // namespace corvid::testing
