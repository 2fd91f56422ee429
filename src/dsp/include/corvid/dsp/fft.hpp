#pragma once
// The library's Fourier transform.
#include <complex>
#include <vector>

namespace corvid::dsp {

using Complex = std::complex<float>;

// In-place forward FFT, X[k] = sum x[n] e^(-2 pi i k n / N), unscaled. The length must be a power
// of two; lengths below 2, and any other length, are left unchanged. The inverse is conj, fft,
// conj (also unscaled). Safe to call from any number of threads at once: the twiddle factors and
// the permutation of each length are computed on its first use and shared from then on.
void fft(std::vector<Complex>& values);

}  // namespace corvid::dsp
