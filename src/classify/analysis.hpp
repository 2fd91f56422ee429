#pragma once
// The classifier's analysis of one two-second window: spectrogram, spectral components and their
// features, and the mode decision. Internal to the module; the tests reach it directly.
#include "corvid/classify/classifier.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid::classify::detail {

inline constexpr std::size_t kFrameLen = 1024;
inline constexpr std::size_t kHop = 128;
inline constexpr std::size_t kBins = 256;  // bins of each frame that are looked at
inline constexpr std::size_t kLongLen = 8192;

struct Comp {
  std::vector<float> envelope;  // component power per frame, dB
  uint32_t width = 0;           // bins within 20 dB of the peak
  float freq = 0.0f;            // power-weighted centre, Hz
  float floor = 0.0f;           // 10th percentile of the envelope, dB
  float level = 0.0f;           // 90th percentile of the envelope, dB
  uint32_t transitions = 0;     // keying transitions on the envelope
  float duty = 0.0f;            // share of frames above the envelope midpoint
  float psk = 0.0f;             // 31.25 Hz modulation prominence, dB
};

// Audio band to analyse, Hz, from the receiver's filter edges.
struct Band {
  int32_t low = 0;
  int32_t high = 0;
};
Band analysis_band(int32_t lo_cut, int32_t hi_cut);

struct Spectrogram {
  std::size_t frames = 0;               // M
  std::vector<double> power;            // frames x kBins, |X|^2 + 1e-12
  std::array<double, kBins> mean_db{};  // S

  double at(std::size_t frame, std::size_t bin) const { return power[frame * kBins + bin]; }
};
// Needs at least kFrameLen samples.
Spectrogram spectrogram(std::span<const float> samples, std::span<const float> window_1024);

// Analysis band in bins of width `bin_hz`.
struct BinRange {
  std::size_t lo = 1;
  std::size_t hi = 3;
};
BinRange band_bins(double low_hz, double high_hz, double bin_hz);

struct Floor {
  double floor = 0.0;      // 25th percentile of S over the band
  double threshold = 0.0;  // T
};
Floor noise_floor(std::span<const double> mean_db, BinRange band);

// Segments (first, last bin, inclusive) of the run start ... end of bins above `threshold`.
std::vector<std::pair<std::size_t, std::size_t>> split_run(std::span<const double> mean_db,
                                                           std::size_t start, std::size_t end,
                                                           double threshold);

// Components of the band in band order, without those more than 30 dB below the strongest.
// `samples` is the window the spectrogram was made of, at bin_hz * 1024 samples per second.
std::vector<Comp> components(const Spectrogram& spec, std::span<const float> samples, BinRange band,
                             Floor floor, double bin_hz);

// How far the 31.25 Hz line stands above the rest of the 5 ... 45 Hz modulation of the signal
// around `freq_hz`, dB; 0 when the envelope hardly moves at 31.25 Hz.
float psk_prominence(std::span<const float> samples, double rate, double freq_hz);

// Whether nothing in the band rises 8 dB above a straight line (dB over log frequency) fitted
// under the mean spectrum: white noise, and pink or brown noise too.
bool only_noise(std::span<const double> mean_db, BinRange band, double bin_hz);

// Power spectrum (bins 0 ... 127 of a 256-point transform) of the mean-free, Hann-windowed
// first 256 values of x.
std::array<float, 128> mod_spectrum(std::span<const double> x);

// Pearson correlation of the first min(|a|, |b|) values; 0 when fewer than 4 or no variance.
double pearson(std::span<const float> a, std::span<const float> b);

// What the decision needs besides the window itself.
struct Context {
  uint32_t rate = 0;
  std::span<const float> window_1024;
  std::span<const float> window_8192;
  const std::deque<std::pair<double, float>>* history = nullptr;
  // Bins 0 ... 255 of the last 1024 samples of each history entry, same order.
  const std::deque<std::array<float, kBins>>* spectra = nullptr;
  double unix_now = 0.0;
};

// Decision for one window (samples in time order) in the band low ... high Hz; nothing when the
// window is shorter than one frame.
std::optional<Detection> analyze(std::span<const float> samples, std::string_view mode, double low,
                                 double high, const Context& ctx);

}  // namespace corvid::classify::detail
