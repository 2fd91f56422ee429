#pragma once
// Turning test audio into what a simulated receiver serves: another sample rate, 16-bit samples.
#include <cstdint>
#include <span>
#include <vector>

namespace corvid::testing {

// Band-limited resampling (windowed sinc, passband up to 90 % of the lower Nyquist frequency);
// the same samples when the rates are equal. The length scales with the rates.
std::vector<float> resample(std::span<const float> samples, double from_hz, double to_hz);

// Full scale 1.0 to 16 bits, rounded and clipped; non-finite samples become silence.
std::vector<int16_t> to_pcm16(std::span<const float> samples);

}  // namespace corvid::testing
