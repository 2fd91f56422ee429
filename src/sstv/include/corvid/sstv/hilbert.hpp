#pragma once
// The front end both picture decoders share: a short history of samples kept contiguous for the
// FIR filters, and the 31-tap Hilbert transformer that turns a real signal into its quadrature
// part so that the instantaneous phase (and from it the frequency) can be followed sample by
// sample.
#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace corvid::sstv {

// The last N samples, oldest first, always readable as one contiguous array (each value is stored
// twice so that no wrap-around is ever seen by the filters).
template <std::size_t N>
class SampleWindow {
 public:
  SampleWindow() { buf_.fill(0.0f); }
  void push(float x) {
    buf_[pos_] = x;
    buf_[pos_ + N] = x;
    pos_ = pos_ + 1 == N ? 0 : pos_ + 1;
    if (filled_ < N) ++filled_;
  }
  // How many samples arrived so far, at most N (a window created "full of zeros" ignores this).
  std::size_t filled() const { return filled_; }
  // data()[0] is the oldest sample, data()[N - 1] the newest.
  const float* data() const { return buf_.data() + pos_; }

 private:
  std::array<float, 2 * N> buf_{};
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

// Hamming-windowed Hilbert transformer, 31 taps: for d = n - 15, 0 when d is even, otherwise
// 2 / (pi d) * (0.54 - 0.46 cos(2 pi n / 30)).
class Hilbert {
 public:
  static constexpr std::size_t kTaps = 31;
  static constexpr std::size_t kCentre = 15;

  Hilbert();
  const std::array<float, kTaps>& taps() const { return taps_; }

  // Quadrature value of the window h (h[0] oldest, h[30] newest): sum of c[m] * h[30 - m] over
  // the non-zero taps. The matching in-phase value is h[15].
  float quadrature(const float* h) const {
    float q = 0.0f;
    for (std::size_t k = 0; k < kNonZero; ++k) {
      q += coef_[k] * h[kTaps - 1 - index_[k]];
    }
    return q;
  }

 private:
  static constexpr std::size_t kNonZero = 16;
  std::array<float, kTaps> taps_{};
  std::array<float, kNonZero> coef_{};
  std::array<std::size_t, kNonZero> index_{};
};

// Phase step between two analytic phases, wrapped once into -pi..pi.
inline float wrap_phase_step(float phase, float previous) {
  constexpr float pi = std::numbers::pi_v<float>;
  float d = phase - previous;
  if (d > pi) {
    d -= 2.0f * pi;
  } else if (d < -pi) {
    d += 2.0f * pi;
  }
  return d;
}

}  // namespace corvid::sstv
