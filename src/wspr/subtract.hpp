#pragma once
// Removing a decoded transmission from the baseband, so that weaker ones beside or under it can be
// found and decoded in the next pass.
#include "slot_spectrogram.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace corvid::wspr::detail {

// Subtracts the continuous-phase signal with these channel tones (0...3), starting `lag` samples
// in at `f` Hz with drift rate `r` Hz/s. Its amplitude and phase are measured from `z` itself
// over about a symbol around every sample, so a fading signal, or one whose frequency the fit
// left a little off, goes as well.
void subtract_signal(std::vector<Cf>& z, int lag, double f, double r,
                     const std::array<uint8_t, 162>& tones);

// The frequency within +-1.5 Hz of `f` where the known tones of a decoded message hold the most
// power: where signals overlap, the search may decode a message a fraction of a tone off its
// true frequency, and subtracting it there would leave it half in place.
double refine_frequency(const std::vector<Cf>& z, int lag, double f, double r,
                        const std::array<uint8_t, 162>& tones);

}  // namespace corvid::wspr::detail
