#pragma once
// The spectrogram of a recording as a picture: time runs down, frequency across, and a frequency
// scale in Hz sits in a margin above. Memory stays bounded whatever the length: when the picture
// grows past its height limit, pairs of rows are merged and later rows cover twice the time.
#include "corvid/rxbench/files.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvid::rxbench {

class Spectrogram {
 public:
  // Columns show `low_hz` .. `high_hz` (within 0 .. rate/2) of audio at `rate`.
  Spectrogram(uint32_t rate, double low_hz, double high_hz);

  void push(std::span<const float> samples);

  // The picture: the scale margin, then one row per time step, grey levels spread from the noise
  // floor (dark) to the strongest signal (white).
  GreyRows picture() const;

  std::size_t width() const { return columns_; }
  // The frequency at the middle of column `k`.
  double column_hz(std::size_t k) const;
  double seconds_per_row() const;
  std::size_t fft_size() const { return fft_size_; }

  static constexpr std::size_t kMaxColumns = 1024;
  static constexpr std::size_t kMaxRows = 1000;  // rows are merged in pairs past twice this
  static constexpr std::size_t kScaleRows = 12;

 private:
  void transform();
  void add_frame(const std::vector<float>& power);
  void merge_rows();

  uint32_t rate_;
  std::size_t fft_size_;
  std::size_t hop_;
  double bin_hz_;
  std::size_t first_bin_;
  std::size_t bins_;
  std::size_t columns_;
  std::vector<float> window_;
  std::vector<float> history_;  // the newest fft_size_ samples
  std::size_t fresh_ = 0;       // samples since the last transform
  std::vector<std::complex<float>> work_;
  std::vector<std::vector<float>> rows_;  // mean power per column
  std::vector<float> pending_;            // the row being summed
  std::size_t pending_frames_ = 0;
  std::size_t frames_per_row_ = 1;
};

}  // namespace corvid::rxbench
