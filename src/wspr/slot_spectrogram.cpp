#include "slot_spectrogram.hpp"

#include "corvid/dsp/fft.hpp"
#include "corvid/wspr/code.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace corvid::wspr::detail {
namespace {

constexpr int kToneBin[4] = {-3 * kBinsPerTone / 2, -kBinsPerTone / 2, kBinsPerTone / 2,
                             3 * kBinsPerTone / 2};
// Lags searched, in frames: 2 s before to 4 s after the nominal start 1 s into the slot.
constexpr int kFirstLagFrame = -6;
constexpr int kLastLagFrame = 29;
constexpr int kFramesPerSymbol = kSymbolLen / kFrameStep;
constexpr double kDrifts[] = {-4.0, -2.0, 0.0, 2.0, 4.0};


}  // namespace

Spectrogram spectrogram(const std::vector<Cf>& z) {
  Spectrogram s;
  const long n = static_cast<long>(z.size());
  if (n < kSymbolLen) return s;
  s.frames = static_cast<int>((n - kSymbolLen) / kFrameStep + 1);
  s.diff.resize(static_cast<size_t>(s.frames) * Spectrogram::kWidth);
  s.total.resize(s.diff.size());
  std::vector<Cf> buf(kFftLen);
  constexpr int kReach = kHalfBins + kDriftBins;
  std::vector<float> p(2 * (kReach + kBinsPerTone * 2) + 1);
  const int p_off = kReach + kBinsPerTone * 2;
  for (int j = 0; j < s.frames; ++j) {
    std::copy_n(z.begin() + static_cast<long>(j) * kFrameStep, kSymbolLen, buf.begin());
    std::fill(buf.begin() + kSymbolLen, buf.end(), Cf());
    dsp::fft(buf);
    // Bins -p_off...-1 lie at the end of the transform, 0...p_off at its start.
    for (int b = -p_off; b < 0; ++b) p[b + p_off] = std::norm(buf[b + kFftLen]);
    for (int b = 0; b <= p_off; ++b) p[b + p_off] = std::norm(buf[b]);
    for (int b = -kReach; b <= kReach; ++b) {
      const float p0 = p[b + p_off + kToneBin[0]];
      const float p1 = p[b + p_off + kToneBin[1]];
      const float p2 = p[b + p_off + kToneBin[2]];
      const float p3 = p[b + p_off + kToneBin[3]];
      s.diff[Spectrogram::index(j, b)] = (p1 + p3) - (p0 + p2);
      s.total[Spectrogram::index(j, b)] = p0 + p1 + p2 + p3;
    }
  }
  return s;
}

std::vector<Coarse> coarse_candidates(const Spectrogram& s, double max_hz, double min_sync) {
  std::vector<Coarse> out;
  if (s.frames == 0) return out;
  // The sums run four bins at a time (GCC's vector extension; the compiler does not vectorise
  // these loops by itself at -O2); up to three bins past the last are read from the margin kept
  // beyond kHalfBins and never used.
  using F4 = float __attribute__((vector_size(16)));
  constexpr int kLanes = 4;
  const int reach = std::min(static_cast<int>(max_hz / kBinHz), kHalfBins - kLanes);
  const auto nb = static_cast<size_t>(2 * reach + 1);
  const size_t blocks = (nb + kLanes - 1) / kLanes;
  // The sync of a signal centred on every bin at every drift and lag, all bins at once. The
  // drifts are the inner loop so that each spectrogram row is read once per lag, not once per
  // drift and lag: the spectrogram is larger than a core's cache.
  constexpr int kLags = kLastLagFrame - kFirstLagFrame + 1;
  constexpr int kDriftCount = static_cast<int>(std::size(kDrifts));
  std::array<std::array<int, kSymbols>, kDriftCount> shift{};
  for (int d = 0; d < kDriftCount; ++d) {
    const double r = kDrifts[d] / kDriftSpan;
    for (int m = 0; m < kSymbols; ++m) {
      shift[d][m] = static_cast<int>(std::lround(r * (m / kBaud) / kBinHz));
    }
  }
  std::vector<F4> num4(kDriftCount * blocks);
  std::vector<F4> den4(kDriftCount * blocks);
  std::vector<float> num(blocks * kLanes);
  std::vector<float> den(blocks * kLanes);
  std::vector<float> syncs(static_cast<size_t>(kDriftCount) * kLags * nb);  // [drift][lag][bin]
  for (int lag = kFirstLagFrame; lag <= kLastLagFrame; ++lag) {
    std::fill(num4.begin(), num4.end(), F4{});
    std::fill(den4.begin(), den4.end(), F4{});
    const int m_lo = std::max(0, (-lag + kFramesPerSymbol - 1) / kFramesPerSymbol);
    const int m_hi = std::min(kSymbols, (s.frames - lag + kFramesPerSymbol - 1) / kFramesPerSymbol);
    for (int m = m_lo; m < m_hi; ++m) {
      const float sign = kSyncVector[m] ? 1.0f : -1.0f;
      for (int d = 0; d < kDriftCount; ++d) {
        const size_t i0 = Spectrogram::index(lag + kFramesPerSymbol * m, -reach + shift[d][m]);
        const float* dp = s.diff.data() + i0;
        const float* tp = s.total.data() + i0;
        F4* n4 = num4.data() + d * blocks;
        F4* d4 = den4.data() + d * blocks;
        for (size_t b = 0; b < blocks; ++b) {
          F4 dv;
          F4 tv;
          std::memcpy(&dv, dp + kLanes * b, sizeof dv);
          std::memcpy(&tv, tp + kLanes * b, sizeof tv);
          n4[b] += sign * dv;
          d4[b] += tv;
        }
      }
    }
    for (int d = 0; d < kDriftCount; ++d) {
      std::memcpy(num.data(), num4.data() + d * blocks, num.size() * sizeof(float));
      std::memcpy(den.data(), den4.data() + d * blocks, den.size() * sizeof(float));
      float* out_sync = syncs.data() + (static_cast<size_t>(d) * kLags + (lag - kFirstLagFrame)) * nb;
      for (size_t i = 0; i < nb; ++i) out_sync[i] = den[i] > 0 ? num[i] / den[i] : 0.0f;
    }
  }
  // The best lag and drift of each bin, the first of equals in the order drift, then lag.
  std::vector<Coarse> best(nb);
  for (auto& b : best) b.sync = -2.0;
  for (int d = 0; d < kDriftCount; ++d) {
    const double r = kDrifts[d] / kDriftSpan;
    for (int lag = kFirstLagFrame; lag <= kLastLagFrame; ++lag) {
      const float* in_sync = syncs.data() + (static_cast<size_t>(d) * kLags + (lag - kFirstLagFrame)) * nb;
      for (size_t i = 0; i < nb; ++i) {
        const double sync = in_sync[i];
        if (sync > best[i].sync) {
          best[i] = {lag * kFrameStep, (static_cast<int>(i) - reach) * kBinHz, r, sync};
        }
      }
    }
  }
  for (size_t i = 0; i < nb; ++i) {
    const double v = best[i].sync;
    if (v < min_sync) continue;
    if (i > 0 && !(v > best[i - 1].sync)) continue;
    if (i + 1 < nb && !(v >= best[i + 1].sync)) continue;
    out.push_back(best[i]);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Coarse& a, const Coarse& b) { return a.sync > b.sync; });
  return out;
}

}  // namespace corvid::wspr::detail
