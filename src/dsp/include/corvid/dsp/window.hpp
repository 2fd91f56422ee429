#pragma once
// Window functions for spectral analysis.
#include <cstddef>
#include <vector>

namespace corvid::dsp {

// The Hann window at `position` (0 and 1 are its zero ends, 0.5 its peak): 0.5 - 0.5·cos(2π·position).
// Callers choose the position themselves because they sample the window differently (periodic
// k/n, symmetric k/(n-1), or centred on (k+0.5)/n).
double hann(double position);

// The periodic Hann window of length n: hann(k / n) for k = 0 ... n-1.
std::vector<float> hann_window(std::size_t n);

// The periodic Blackman window of length n: 0.42 - 0.5·cos(2π·k/n) + 0.08·cos(4π·k/n), computed
// in float, for k = 0 ... n-1.
std::vector<float> blackman_window(std::size_t n);

}  // namespace corvid::dsp
