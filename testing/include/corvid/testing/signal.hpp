#pragma once
// Building blocks for test signals shared by every decoder's tests and benchmarks.
#include <cstdint>
#include <span>
#include <vector>

namespace corvid::testing {

// Mean of x^2.
double mean_power(std::span<const float> samples);

// Adds white Gaussian noise so that `signal_power` over the noise power in a 2500 Hz bandwidth is
// `snr_db` (the usual weak-signal convention). Deterministic for a given seed.
void add_noise(std::vector<float>& samples, double rate, double snr_db, double signal_power,
               uint32_t seed);

// Same, with the signal power measured from `samples` (call it before anything else is added).
void add_noise(std::vector<float>& samples, double rate, double snr_db, uint32_t seed);

// A sine of constant amplitude, continuing the phase given (radians, updated).
void append_tone(std::vector<float>& out, double rate, double freq_hz, double seconds,
                 double amplitude, double& phase);

}  // namespace corvid::testing
