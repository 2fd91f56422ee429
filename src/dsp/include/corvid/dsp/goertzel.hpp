#pragma once
// Single-bin tone power, as the keyboard-mode decoders and the SSTV VIS listener measure it.
// Everything is 32-bit float on purpose: the decoders' thresholds were tuned against exactly this
// arithmetic.
#include <span>

namespace corvid::dsp {

// Filter coefficient 2·cos(2π·f/rate).
float goertzel_coeff(float freq_hz, float rate);

// s1² + s2² − c·s1·s2 after running s = x + c·s1 − s2 over all samples. Not normalised and not
// clamped: rounding can make it slightly negative, callers divide and clamp as they need.
float goertzel_power(std::span<const float> samples, float freq_hz, float rate);

// The same for many frequencies; out[i] is bit-identical to goertzel_power(samples, freqs[i],
// rate). Runs several filters side by side, which is several times faster on long histories.
void goertzel_powers(std::span<const float> samples, std::span<const float> freqs, float rate,
                     std::span<float> out);

// Powers summed over consecutive pieces of `piece` samples (a shorter remainder joins the last
// piece), each clamped at 0 first. Its resolution is rate / piece whatever the length, so a scan
// in steps of that size sees a tone between two steps on both neighbours; one long filter would
// put such a tone into the nulls of both.
void goertzel_piece_powers(std::span<const float> samples, std::size_t piece,
                           std::span<const float> freqs, float rate, std::span<float> out);
float goertzel_piece_power(std::span<const float> samples, std::size_t piece, float freq_hz,
                           float rate);

}  // namespace corvid::dsp
