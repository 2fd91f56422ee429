#pragma once
// Numbers that differ between FT8 and FT4, in one place for the monitor and the demodulator.
#include <utility>
#include <vector>

#include "kit/ftx.hpp"

namespace corvid::ft8::kit {

inline constexpr double kRate = 12000.0;     // working sample rate
inline constexpr double kTimeOrigin = 0.1;   // position origin, seconds before the first sample
inline constexpr int kBasebandSps = 32;      // demodulator samples per symbol

struct Mode {
  Protocol protocol;
  double period;      // seconds per symbol
  int sps;            // samples per symbol at 12000 Hz
  int tones;
  int bits;           // bits per symbol
  int symbols;        // channel symbols
  double slot;        // seconds
  double start_min;   // searched start times, seconds after the first sample
  double start_max;
  int baseband_len;   // demodulator FFT length (whole slot at 32 samples per symbol)
  std::vector<std::pair<int, int>> sync;  // (symbol, tone) of every sync symbol
  std::vector<int> data;                  // data symbol indices in transmission order
  std::vector<int> bit_of_tone;           // Gray-decoded bits of each tone
};

const Mode& mode_of(Protocol protocol);

// Candidate position <-> start time (seconds after the first sample) and frequency (tone
// spacings above the waterfall's lowest bin).
void set_position(const Waterfall& wf, Candidate& cand, double start_s, double bins);
double candidate_start(const Waterfall& wf, const Candidate& cand);
double candidate_bins(const Waterfall& wf, const Candidate& cand);

}  // namespace corvid::ft8::kit
