#include "waterfall_picture.hpp"

#include "corvid/classify/fft.hpp"
#include "corvid/dsp/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace corvid::rxbench {
namespace {

// About 6 Hz per FFT bin at any rate: fine enough to tell FT8 tones (6.25 Hz) apart.
constexpr double kTargetBinHz = 6.0;
constexpr std::size_t kMinFft = 256;
constexpr std::size_t kMaxFft = 16384;
// Grey levels: the noise floor (this share of all values lies below it) is black, the strongest
// value white, and at most this many dB lie between them.
constexpr double kFloorShare = 0.2;
constexpr float kMaxSpanDb = 60.0f;
constexpr double kMinTickSpacingPx = 48.0;
constexpr uint8_t kInk = 255;

std::size_t fft_size_for(uint32_t rate) {
  std::size_t n = kMinFft;
  while (n < kMaxFft && static_cast<double>(rate) / static_cast<double>(n) > kTargetBinHz) n *= 2;
  return n;
}

// Digits 0-9 in a 3x5 font, one row of three bits per byte, top row first.
constexpr std::array<std::array<uint8_t, 5>, 10> kDigits{{
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
}};

void draw_text(GreyRows& rows, std::size_t x0, std::size_t y0, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto& glyph = kDigits[static_cast<std::size_t>(text[i] - '0')];
    for (std::size_t y = 0; y < glyph.size(); ++y) {
      for (std::size_t x = 0; x < 3; ++x) {
        const std::size_t px = x0 + 4 * i + x;
        if ((glyph[y] >> (2 - x) & 1) != 0 && px < rows[y0 + y].size()) rows[y0 + y][px] = kInk;
      }
    }
  }
}

// The tick step: 1, 2 or 5 times a power of ten Hz, leaving room for the labels.
double tick_step(double hz_per_column) {
  const double least = hz_per_column * kMinTickSpacingPx;
  double step = std::pow(10.0, std::floor(std::log10(least)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (step * m >= least) return step * m;
  }
  return step * 10.0;
}

}  // namespace

Spectrogram::Spectrogram(uint32_t rate, double low_hz, double high_hz)
    : rate_(rate), fft_size_(fft_size_for(rate)), hop_(fft_size_ / 2) {
  bin_hz_ = static_cast<double>(rate_) / static_cast<double>(fft_size_);
  const std::size_t last_bin = fft_size_ / 2;
  first_bin_ = std::min(static_cast<std::size_t>(std::floor(std::max(low_hz, 0.0) / bin_hz_)), last_bin);
  const auto end_bin = std::clamp(static_cast<std::size_t>(std::ceil(high_hz / bin_hz_)), first_bin_ + 1, last_bin + 1);
  bins_ = end_bin - first_bin_;
  columns_ = std::min(bins_, kMaxColumns);
  window_ = dsp::hann_window(fft_size_);
  history_.assign(fft_size_, 0.0f);
  work_.resize(fft_size_);
  pending_.assign(columns_, 0.0f);
}

double Spectrogram::column_hz(std::size_t k) const {
  const double bins_per_column = static_cast<double>(bins_) / static_cast<double>(columns_);
  return (static_cast<double>(first_bin_) + (static_cast<double>(k) + 0.5) * bins_per_column - 0.5) * bin_hz_;
}

double Spectrogram::seconds_per_row() const {
  return static_cast<double>(frames_per_row_ * hop_) / static_cast<double>(rate_);
}

void Spectrogram::push(std::span<const float> samples) {
  for (const float x : samples) {
    // The newer half of the window fills up; each transform then moves it down (see transform).
    history_[fft_size_ - hop_ + fresh_] = x;
    if (++fresh_ == hop_) {
      transform();
      fresh_ = 0;
    }
  }
}

void Spectrogram::transform() {
  for (std::size_t i = 0; i < fft_size_; ++i) work_[i] = {history_[i] * window_[i], 0.0f};
  classify::fft(work_);
  // The older half moves down; the newer half fills with the next hop of samples.
  std::copy(history_.begin() + static_cast<std::ptrdiff_t>(hop_), history_.end(), history_.begin());
  std::vector<float> power(columns_, 0.0f);
  for (std::size_t b = 0; b < bins_; ++b) {
    const auto& v = work_[first_bin_ + b];
    const std::size_t column = b * columns_ / bins_;
    power[column] = std::max(power[column], std::norm(v));
  }
  add_frame(power);
}

void Spectrogram::add_frame(const std::vector<float>& power) {
  for (std::size_t k = 0; k < columns_; ++k) pending_[k] += power[k];
  if (++pending_frames_ < frames_per_row_) return;
  for (auto& v : pending_) v /= static_cast<float>(pending_frames_);
  rows_.push_back(std::exchange(pending_, std::vector<float>(columns_, 0.0f)));
  pending_frames_ = 0;
  if (rows_.size() >= 2 * kMaxRows) merge_rows();
}

void Spectrogram::merge_rows() {
  for (std::size_t r = 0; r < rows_.size() / 2; ++r) {
    for (std::size_t k = 0; k < columns_; ++k) rows_[r][k] = 0.5f * (rows_[2 * r][k] + rows_[2 * r + 1][k]);
  }
  rows_.resize(rows_.size() / 2);
  frames_per_row_ *= 2;
}

GreyRows Spectrogram::picture() const {
  GreyRows out(kScaleRows, std::vector<uint8_t>(columns_, 0));
  // The scale: a tick at every step, labelled in Hz above it, and a line along the bottom.
  const double hz_per_column = static_cast<double>(bins_) * bin_hz_ / static_cast<double>(columns_);
  const double step = tick_step(hz_per_column);
  const double first_hz = column_hz(0);
  for (double hz = std::ceil(first_hz / step) * step; hz <= column_hz(columns_ - 1); hz += step) {
    const auto x = static_cast<std::size_t>(std::lround((hz - first_hz) / hz_per_column));
    if (x >= columns_) break;
    for (std::size_t y = 7; y < kScaleRows; ++y) out[y][x] = kInk;
    const std::string label = fmt::format("{:.0f}", hz);
    const std::size_t label_px = 4 * label.size() - 1;
    if (x + label_px / 2 < columns_) draw_text(out, x >= label_px / 2 ? x - label_px / 2 : 0, 0, label);
  }
  if (rows_.empty()) return out;

  std::vector<float> db;
  db.reserve(rows_.size() * columns_);
  for (const auto& row : rows_) {
    for (const float p : row) db.push_back(10.0f * std::log10(p + 1e-20f));
  }
  std::vector<float> sorted = db;
  const auto floor_at = sorted.begin() + static_cast<std::ptrdiff_t>(kFloorShare * static_cast<double>(sorted.size()));
  std::nth_element(sorted.begin(), floor_at, sorted.end());
  // The strongest signal is white; a floor far below it (a clean recording) is raised so that the
  // signals keep their shape instead of all turning white.
  const float top_db = *std::max_element(db.begin(), db.end());
  const float floor_db = std::max(*floor_at, top_db - kMaxSpanDb);
  const float span = std::max(top_db - floor_db, 1.0f);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    auto& row = out.emplace_back(columns_);
    for (std::size_t k = 0; k < columns_; ++k) {
      const float level = (db[r * columns_ + k] - floor_db) / span;
      row[k] = static_cast<uint8_t>(std::lround(std::clamp(level, 0.0f, 1.0f) * 255.0f));
    }
  }
  return out;
}

}  // namespace corvid::rxbench
