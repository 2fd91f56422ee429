#pragma once
// FT8/FT4 test slots: several messages from our encoder at chosen frequencies, start times and
// SNRs, in white noise.
#include <cstdint>
#include <string>
#include <vector>

#include "corvid/ft8/encode.hpp"

namespace corvid::testing {

struct Ft8Signal {
  std::string text;
  double freq_hz = 1000.0;
  double dt = 0.0;       // seconds relative to the nominal start 0.5 s into the slot
  double snr_db = 0.0;   // in 2500 Hz, against the slot's noise
};

// One slot at `rate` Hz (15 s for FT8, 7.5 s for FT4) in white noise of fixed power, each signal
// at its own SNR in 2500 Hz; `noise` false leaves the slot clean.
std::vector<float> ft8_slot(corvid::ft8::Protocol protocol, const std::vector<Ft8Signal>& signals, uint32_t seed,
                            double rate = 12000.0, bool noise = true);

}  // namespace corvid::testing
