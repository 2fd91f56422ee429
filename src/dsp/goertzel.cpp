/*
 * Measures the power of chosen tones by running a two-value recursive filter over the samples and
 * combining its last two states at the end. The single-frequency function is the reference; the
 * batch function runs the same arithmetic for eight frequencies at a time and hands the rest to
 * the single one. The piece functions cut the samples up, start a fresh filter on each piece and
 * add up the clamped powers.
 */
#include "corvid/dsp/goertzel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace corvid::dsp {

float goertzel_coeff(float freq_hz, float rate) {
  return 2.0f * std::cos(2.0f * std::numbers::pi_v<float> * freq_hz / rate);
}

float goertzel_power(std::span<const float> samples, float freq_hz, float rate) {
  const float c = goertzel_coeff(freq_hz, rate);
  float s1 = 0.0f, s2 = 0.0f;
  for (float x : samples) {
    const float s = x + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

void goertzel_powers(std::span<const float> samples, std::span<const float> freqs, float rate,
                     std::span<float> out) {
  // One filter is a chain of dependent multiply-adds and waits on its own latency; eight
  // independent lanes keep the arithmetic units busy and let the compiler use vector registers.
  // Each lane performs exactly the scalar operations in the scalar order.
  constexpr std::size_t kLanes = 8;
  std::size_t k = 0;
  // Takes only full groups of eight; the loop after it finishes the others. With 21 frequencies
  // two groups cover 0 to 15 and the last five run singly.
  for (; k + kLanes <= freqs.size(); k += kLanes) {
    std::array<float, kLanes> c{}, s1{}, s2{};
    for (std::size_t j = 0; j < kLanes; ++j) c[j] = goertzel_coeff(freqs[k + j], rate);
    for (float x : samples) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        const float s = x + c[j] * s1[j] - s2[j];
        s2[j] = s1[j];
        s1[j] = s;
      }
    }
    for (std::size_t j = 0; j < kLanes; ++j) {
      out[k + j] = s1[j] * s1[j] + s2[j] * s2[j] - c[j] * s1[j] * s2[j];
    }
  }
  for (; k < freqs.size(); ++k) out[k] = goertzel_power(samples, freqs[k], rate);
}

namespace {

template <class Each>
void for_each_piece(std::span<const float> samples, std::size_t piece, Each&& each) {
  // A piece length of 0 means one piece holding everything. Empty input never enters the loop, so
  // the sums stay 0.
  piece = piece == 0 ? samples.size() : piece;
  for (std::size_t at = 0; at < samples.size();) {
    const std::size_t left = samples.size() - at;
    // Taking all that is left once it is under two pieces avoids a short last piece with a coarser
    // resolution: 2500 samples in pieces of 1000 become 1000 and 1500.
    const std::size_t len = left < 2 * piece ? left : piece;
    each(samples.subspan(at, len));
    at += len;
  }
}

}  // namespace

void goertzel_piece_powers(std::span<const float> samples, std::size_t piece,
                           std::span<const float> freqs, float rate, std::span<float> out) {
  // `out` must hold at least one value per frequency; entries beyond that are left as they were.
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(freqs.size()), 0.0f);
  std::vector<float> part_powers(freqs.size());
  for_each_piece(samples, piece, [&](std::span<const float> part) {
    goertzel_powers(part, freqs, rate, part_powers);
    for (std::size_t i = 0; i < freqs.size(); ++i) out[i] += std::max(part_powers[i], 0.0f);
  });
}

float goertzel_piece_power(std::span<const float> samples, std::size_t piece, float freq_hz,
                           float rate) {
  float sum = 0.0f;
  for_each_piece(samples, piece, [&](std::span<const float> part) {
    sum += std::max(goertzel_power(part, freq_hz, rate), 0.0f);
  });
  return sum;
}

}  // namespace corvid::dsp
