#pragma once
// Brings audio from the rate it arrives at to the rate a decoder works at, through a low-pass
// filter that keeps the decoder's band flat and removes what would fold back into it. For audio
// that arrives in blocks of any size; the output does not depend on how the input was cut.
#include "corvid/dsp/boxcar_decimator.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace corvid::dsp {

// The rate the picture decoders run their short filters at: the input's own up to 48 kHz, which
// those filters were made for, and 24 kHz for anything faster (at 96 kHz the Hilbert
// transformer no longer reaches down to 1500 Hz).
uint32_t picture_working_rate(uint32_t input_rate);

class WorkingRate {
 public:
  // Audio at `input_rate` to `output_rate` (a rate of 0 counts as 1). Everything up to
  // `passband_hz` passes unchanged (within 0.01 dB); from half the lower of the two rates on, the
  // filter takes 80 dB off, so nothing folds back below the output's Nyquist frequency. A
  // passband reaching into the transition is narrowed to 90 % of that frequency. Equal rates pass
  // the samples through untouched.
  WorkingRate(uint32_t input_rate, uint32_t output_rate, double passband_hz);

  uint32_t input_rate() const { return input_rate_; }
  uint32_t output_rate() const { return output_rate_; }
  // Whether the output is the input itself (equal rates), so a caller may skip the copy.
  bool passes_through() const { return pass_through_; }

  // Appends the output samples that the input up to the end of `block` determines. Output sample
  // k stands for the instant k / output_rate after the first input sample (there is no delay);
  // it comes out once the input reaches a few milliseconds past that instant.
  void process(std::span<const float> block, std::vector<float>& out);
  // The output for `block`: the block itself when the rates are equal, else `scratch` refilled.
  std::span<const float> reduce(std::span<const float> block, std::vector<float>& scratch);

 private:
  void filter(std::vector<float>& out);

  uint32_t input_rate_;
  uint32_t output_rate_;
  // Rates far above any sound card's are first averaged down to at most kHighestAudioRate, so
  // that the filter stays a few hundred taps long.
  BoxcarDecimator pre_;
  // The filter, one row of 2 half_ values per phase: row p is the kernel for an output instant
  // p / phases_ of a sample after input sample n, applied to samples n - half_ + 1 ... n + half_.
  std::size_t half_ = 0;
  uint64_t phases_ = 1;
  std::vector<float> kernel_;
  // Output positions in (pre-averaged) input samples: whole_ + frac_ / den_, advancing by
  // step_whole_ + step_frac_ / den_ per output sample. Exact, so hours of audio do not drift.
  uint64_t den_ = 1;
  uint64_t step_whole_ = 1;
  uint64_t step_frac_ = 0;
  int64_t whole_ = 0;
  uint64_t frac_ = 0;
  // Input not yet used up, starting at absolute index held_from_ (negative: the silence assumed
  // before the first sample).
  std::vector<float> held_;
  int64_t held_from_ = 0;
  bool pass_through_ = false;
};

}  // namespace corvid::dsp
