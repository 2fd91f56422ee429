#pragma once
// The low-pass filter that takes OpenWebRX's 48 kHz audio down to the decoders' 12 kHz: a
// 47-tap windowed sinc cutting off at 5200 Hz, keeping every fourth output.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace corvid::openwebrx {

class Decimator4 {
 public:
  static constexpr std::size_t kTaps = 47;

  Decimator4();

  // Appends one 12 kHz sample per four 48 kHz input samples (scaled by 1/32768); the filter runs
  // on across calls, so message borders leave no trace.
  void process(std::span<const int16_t> input, std::vector<float>& output);

  const std::array<float, kTaps>& taps() const { return taps_; }

 private:
  std::array<float, kTaps> taps_{};
  std::array<float, kTaps> history_{};  // ring: history_[newest_] is the newest input
  std::size_t newest_ = 0;
  uint8_t phase_ = 0;
};

}  // namespace corvid::openwebrx
