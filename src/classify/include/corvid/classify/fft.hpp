#pragma once
// The classifier's name for the library's FFT, which it was the first to use.
#include "corvid/dsp/fft.hpp"

namespace corvid::classify {

using dsp::Complex;
using dsp::fft;

}  // namespace corvid::classify
