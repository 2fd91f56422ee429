#include "corvid/openwebrx/decimator4.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace corvid::openwebrx {
namespace {

// The filter is defined in single precision by these exact values: 2*5200/48000 and
// 2*pi*5200/48000 rounded to float.
const float kCentreTap = std::bit_cast<float>(0x3E5DDDDEu);  // 0.21666667
const float kOmega = std::bit_cast<float>(0x3F2E40F1u);      // 0.6806784

}  // namespace

Decimator4::Decimator4() {
  constexpr float pi = std::numbers::pi_v<float>;
  constexpr int centre = static_cast<int>(kTaps / 2);
  float sum = 0.0f;
  for (std::size_t n = 0; n < kTaps; ++n) {
    const float x = static_cast<float>(static_cast<int>(n) - centre);
    const float sinc = x == 0.0f ? kCentreTap : std::sin(kOmega * x) / (pi * x);
    const float window =
        0.5f - 0.5f * std::cos(2.0f * pi * static_cast<float>(n) / static_cast<float>(kTaps - 1));
    taps_[n] = sinc * window;
    sum += taps_[n];
  }
  for (float& tap : taps_) tap /= sum;
}

void Decimator4::process(std::span<const int16_t> input, std::vector<float>& output) {
  for (const int16_t v : input) {
    newest_ = newest_ == 0 ? kTaps - 1 : newest_ - 1;
    history_[newest_] = static_cast<float>(v) / 32768.0f;
    phase_ = static_cast<uint8_t>((phase_ + 1) % 4);
    if (phase_ != 0) continue;
    // tap[k] meets the k-th newest input: history_[newest_ + k], wrapping at the end.
    float acc = 0.0f;
    const std::size_t first = kTaps - newest_;
    for (std::size_t k = 0; k < first; ++k) acc += taps_[k] * history_[newest_ + k];
    for (std::size_t k = first; k < kTaps; ++k) acc += taps_[k] * history_[k - first];
    output.push_back(acc);
  }
}

}  // namespace corvid::openwebrx
