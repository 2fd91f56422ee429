#pragma once
// Internals shared by the monitor and the multi-pass candidate search.
#include <kissfft/kiss_fftr.h>

#include <vector>

#include "kit/ftx.hpp"

namespace corvid::ft8::kit {

// Appends the spectra of every complete symbol window of `audio` beyond `num_steps`.
void append_spectra(const Waterfall& wf, const std::vector<float>& audio, std::vector<float>& power, int& num_steps,
                    kiss_fftr_cfg fft, std::vector<float>& frame, std::vector<kiss_fft_cpx>& spectrum);

// Spectra of (a changed copy of) the monitor's audio, laid out like the waterfall's.
std::vector<float> recompute_spectra(const Waterfall& wf, const std::vector<float>& audio, int& num_steps);

// Costas-sync peaks of the given spectra, best first.
int search_candidates(const Waterfall* wf, const std::vector<float>& power, int num_steps, int max_candidates,
                      Candidate candidates[], int min_score);

}  // namespace corvid::ft8::kit
