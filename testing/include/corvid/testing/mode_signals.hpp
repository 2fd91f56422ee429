#pragma once
// Simple look-alikes of the signals a receiver meets, for the classifier's tests and benchmarks
// and anyone else who needs "something that looks like CW/RTTY/PSK31/FT8/WSPR/SSTV/speech" rather
// than a decodable transmission. All return mono samples at `rate` Hz with a peak near
// `amplitude`, and are deterministic for a given seed.
#include "corvid/testing/pictures.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace corvid::testing {

// Sums b into a (a grows to the longer length).
void mix_into(std::vector<float>& a, std::span<const float> b);

// On/off keyed tone with random Morse-like timing (dits, dahs, letter and word gaps) at `wpm`,
// with 5 ms raised-cosine edges.
std::vector<float> morse_like(double rate, double freq_hz, double seconds, double wpm,
                              double amplitude, uint32_t seed);

// Phase-continuous two-tone FSK sending random 5-bit start/stop characters (start bit on the
// space tone, 1.5 stop bits on the mark tone) at `baud`. The space tone is mark + shift.
std::vector<float> fsk_like(double rate, double mark_hz, double shift_hz, double baud,
                            double seconds, double amplitude, uint32_t seed);

// BPSK at 31.25 baud with cosine-shaped phase reversals: `idle_seconds` of idle (a reversal every
// symbol), then random characters made of bits without two zeros in a row, separated by "00"
// (the shape of Varicode text).
std::vector<float> bpsk31_like(double rate, double freq_hz, double seconds, double amplitude,
                               uint32_t seed, double idle_seconds = 0.0);

// Phase-continuous multi-tone FSK: tone i of `tones` is base + i * spacing, each held for
// `symbol_seconds`.
std::vector<float> mfsk(double rate, double base_hz, double spacing_hz, double symbol_seconds,
                        std::span<const int> tones, double amplitude);

// Same with `symbols` random tones out of `tone_count`.
std::vector<float> mfsk_random(double rate, double base_hz, double spacing_hz, int tone_count,
                               double symbol_seconds, int symbols, double amplitude, uint32_t seed);

// Gaussian noise limited to low ... high Hz. With `syllables` it is shaped into speech-like
// bursts (syllables of 120 to 300 ms, short gaps, occasional pauses); without, it is steady.
std::vector<float> band_noise(double rate, double low_hz, double high_hz, double seconds,
                              bool syllables, double amplitude, uint32_t seed);

// Steady many-tone audio (an organ chord, a multi-carrier data signal): tones from low to high
// every `spacing` Hz with random phases.
std::vector<float> tone_comb(double rate, double low_hz, double high_hz, double spacing_hz,
                             double seconds, double amplitude, uint32_t seed);

// Martin-M1-like picture lines: a 1200 Hz sync pulse and three colour scans of 1500 ... 2300 Hz
// per 446 ms line, with random picture content.
std::vector<float> sstv_like(double rate, double seconds, double amplitude, uint32_t seed);

// A picture that sweeps the whole SSTV picture band on every line, as photographs do: a grey ramp
// across, a colour ramp down. (The SSTV test card's colour bars scan as two steady tones.)
RgbImage ramp_picture(uint32_t width, uint32_t height);

}  // namespace corvid::testing
