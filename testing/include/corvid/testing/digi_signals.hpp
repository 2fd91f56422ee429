#pragma once
// Test signals for the keyboard modes: keyed Morse, ITA2 radioteletype and BPSK31. Every
// generator can add white noise; SNR is the on-air carrier power (amplitude²/2, key down for
// Morse) over the noise power in 2500 Hz, the usual convention for these modes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvid::testing {

struct Noise {
  double snr_db;
  uint32_t seed = 1;
};

// ---- Morse ----------------------------------------------------------------------------------
struct CwSignal {
  double tone_hz = 600.0;
  double wpm = 20.0;        // dot = 1200 / wpm ms, standard PARIS timing
  double amplitude = 0.5;
  double rise_ms = 5.0;     // raised-cosine key edges, centred on the nominal edge
  double lead_s = 0.0;      // silence before the first element
  double tail_s = 1.0;      // silence after the last element
  std::optional<Noise> noise;
};

// Morse for `text`; letters in either case, ' ' is a word space, characters without a code are
// skipped.
std::vector<float> cw_signal(std::string_view text, double rate, const CwSignal& p = {});
// Morse from dot/dash notation: "." and "-" elements, ' ' between characters, '/' between words.
std::vector<float> cw_morse(std::string_view morse, double rate, const CwSignal& p = {});
// Key timing of dot/dash notation in ms, alternating down, up, down, ... (PARIS spacing).
std::vector<double> morse_timing(std::string_view morse, double wpm);
// Raw keying: durations in ms alternating key down, key up, key down, ... (first entry down).
std::vector<float> cw_keying(std::span<const double> on_off_ms, double rate, const CwSignal& p = {});

// ---- Radioteletype --------------------------------------------------------------------------
struct RttySignal {
  double mark_hz = 1445.0;
  double shift_hz = 170.0;    // space = mark − shift
  double baud = 45.45;
  double stop_bits = 1.5;
  double amplitude = 0.5;     // of the mark tone
  double space_gain = 1.0;    // space amplitude relative to mark (selective fading)
  double lead_s = 1.0;        // steady mark before the first character
  double tail_s = 1.0;        // steady mark after the last
  std::optional<Noise> noise;
};

// ITA2 codes for `text`, starting with a letters shift and inserting figures/letters shifts as
// needed (a space returns to letters, as RTTY programs have it); characters without a code are
// skipped.
std::vector<uint8_t> ita2_encode(std::string_view text);
// Continuous-phase FSK of the given codes (start bit, five bits LSB first, stop bits).
std::vector<float> rtty_codes(std::span<const uint8_t> codes, double rate, const RttySignal& p = {});
std::vector<float> rtty_signal(std::string_view text, double rate, const RttySignal& p = {});
// Keying at eighth-of-a-bit resolution (1 = mark) between the lead and tail marks, for frames no
// real transmitter would send.
std::vector<float> rtty_eighths(std::span<const uint8_t> marks, double rate, const RttySignal& p = {});
// The eighths of one normal frame of `code`: 8 start, 5 × 8 data, stop_bits × 8 stop.
std::vector<uint8_t> rtty_frame_eighths(uint8_t code, double stop_bits = 1.5);

// ---- BPSK31 ---------------------------------------------------------------------------------
struct Psk31Signal {
  double carrier_hz = 1000.0;
  double amplitude = 0.5;
  double baud = 31.25;
  double lead_s = 4.0;   // idle reversals before the text, long enough for a receiver to lock
  double tail_s = 1.0;   // idle reversals after it
  std::optional<Noise> noise;
};

// Varicode bits for `text`: each character's code followed by "00". Characters without a code
// are skipped.
std::vector<bool> varicode_bits(std::string_view text);
// BPSK31 of raw differential bits (0 = phase reversal, 1 = none) with raised-cosine reversals,
// framed by idle reversals.
std::vector<float> psk31_bits(const std::vector<bool>& bits, double rate, const Psk31Signal& p = {});
std::vector<float> psk31_signal(std::string_view text, double rate, const Psk31Signal& p = {});

}  // namespace corvid::testing
