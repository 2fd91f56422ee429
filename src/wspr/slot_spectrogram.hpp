#pragma once
// The first look at a slot: tone powers on a grid of a quarter symbol in time and a quarter tone
// in frequency, where every candidate's lag, frequency and drift are found without touching the
// baseband again.
#include <complex>
#include <vector>

namespace corvid::wspr::detail {

using Cf = std::complex<float>;

inline constexpr double kBaseRate = 375.0;
inline constexpr int kSymbolLen = 256;     // baseband samples per channel symbol
inline constexpr int kFrameStep = 64;      // a quarter symbol between spectra
inline constexpr int kFftLen = 1024;       // a symbol, zero-padded four times
inline constexpr double kBinHz = kBaseRate / kFftLen;
inline constexpr int kBinsPerTone = 4;     // the tones lie 375/256 Hz apart
inline constexpr int kHalfBins = 330;      // +-120.8 Hz kept around the centre
inline constexpr int kDriftBins = 12;      // 4 Hz of drift over the message (11 bins) and a bin
inline constexpr double kBaud = kBaseRate / kSymbolLen;
inline constexpr double kDriftSpan = 110.6;

// For every symbol-long stretch starting at a multiple of kFrameStep, and a signal centred on each
// bin within kHalfBins + kDriftBins of the centre: the power of its tones 1 and 3 less that of
// tones 0 and 2 (what the synchronisation bit decides), and of all four.
struct Spectrogram {
  int frames = 0;
  std::vector<float> diff;
  std::vector<float> total;

  static constexpr int kWidth = 2 * (kHalfBins + kDriftBins) + 1;
  static size_t index(int frame, int bin) {
    return static_cast<size_t>(frame) * kWidth + static_cast<size_t>(bin + kHalfBins + kDriftBins);
  }
};

Spectrogram spectrogram(const std::vector<Cf>& z);

// A signal's place as the spectrogram sees it.
struct Coarse {
  int lag = 0;      // baseband samples from the start of the audio to the first symbol
  double f = 0;     // Hz from the centre at the first symbol
  double r = 0;     // drift rate, Hz per second
  double sync = 0;  // synchronisation metric over the tone power, -1...1
};

// Every signal the spectrogram shows within +-`max_hz` whose synchronisation reaches `min_sync`,
// strongest first: the best lag (-2...+4 s from the nominal start), drift (+-4 Hz) and frequency
// (a quarter tone bin) of a signal centred on every bin, one candidate per peak along the band.
// There is no fixed limit, so a crowded band keeps every signal. A signal's own tones make lesser
// peaks up to two tones either side of it, and two signals close together a peak between them.
std::vector<Coarse> coarse_candidates(const Spectrogram& s, double max_hz, double min_sync);

}  // namespace corvid::wspr::detail
