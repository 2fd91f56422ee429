#pragma once
// Brings audio recorded far faster than a decoder needs down to a rate its short filters were
// made for, by averaging whole groups of samples. The average of a group is a low-pass filter whose
// first null lies at the output rate; voice-band tones pass it almost unchanged.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvid::dsp {

class BoxcarDecimator {
 public:
  // The group size that brings `rate` to at most `target` Hz: 1 (nothing to do) up to `highest`.
  static uint32_t factor_for(uint32_t rate, uint32_t highest, uint32_t target) {
    if (rate <= highest || target == 0) return 1;
    return static_cast<uint32_t>(std::ceil(static_cast<double>(rate) / static_cast<double>(target)));
  }

  explicit BoxcarDecimator(uint32_t factor) : factor_(std::max<uint32_t>(factor, 1)) {}

  uint32_t factor() const { return factor_; }

  // Takes the next sample; true, with the group's average in `out`, when it completes a group.
  // A partial group waits for the next block, so the output does not depend on how the input
  // was cut.
  bool push(float x, float& out) {
    if (factor_ == 1) {
      out = x;
      return true;
    }
    sum_ += x;
    if (++held_ < factor_) return false;
    out = static_cast<float>(sum_ / factor_);
    sum_ = 0.0;
    held_ = 0;
    return true;
  }

 private:
  uint32_t factor_;
  uint32_t held_ = 0;
  double sum_ = 0.0;
};

}  // namespace corvid::dsp
