#include "analysis.hpp"

#include "corvid/classify/fft.hpp"
#include "corvid/dsp/window.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>

namespace corvid::classify::detail {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double to_db(double linear) { return 10.0 * std::log10(linear); }

// The analysis band starts at 50 Hz at the lowest and keeps at least three bins.
constexpr double kLowestBandHz = 50.0;
constexpr std::size_t kLeastBandBins = 3;
// Signals are the bins 8 dB above the band's 25th percentile, and no more than 40 dB below its
// strongest bin.
constexpr double kThresholdAboveFloorDb = 8.0;
constexpr double kThresholdRangeDb = 40.0;
// Splitting a run: peaks stand 3 dB above the threshold; a dip 10 dB below the weaker of two
// peaks separates them.
constexpr double kPeakAboveThresholdDb = 3.0;
constexpr double kSeparatingDipDb = 10.0;
// Components: the width counts the bins within 20 dB of the peak, the envelope sums those within
// 10 dB; the keying midpoint has 2 dB of hysteresis either way; components more than 30 dB below
// the strongest are left out.
constexpr double kWidthRangeDb = 20.0;
constexpr double kCoreRangeDb = 10.0;
constexpr float kKeyingHysteresisDb = 2.0f;
constexpr float kWeakestComponentDb = 30.0f;

// A slotted mode's period: when in it (seconds, as phases of the period) a transmitter is on and
// when every transmitter is in the gap before the next slot.
struct SlotPeriod {
  double period;
  double on_from, on_to;
  double off_from, off_to;
};
inline constexpr SlotPeriod kFt8Slots{15.0, 1.0, 12.5, 13.4, 14.9};
inline constexpr SlotPeriod kFt4Slots{7.5, 0.8, 4.8, 5.3, 7.3};
// FT4's other gap, which falls in the middle of FT8's on time.
inline constexpr SlotPeriod kFt4GapInFt8Slot{15.0, 0.8, 4.8, 5.7, 7.3};
// Levels needed on each side, and the contrast that makes the pattern.
constexpr std::size_t kLeastOffLevels = 5;
constexpr std::size_t kLeastOnLevels = 10;
constexpr double kSlotContrastDb = 5.0;

// The on/off contrast (dB) of the power history when it rises in the transmit part of a slotted
// mode's period and falls in the gap before the next slot; nothing when it does not.
std::optional<double> slot_pattern(const std::vector<std::pair<double, double>>& history, const SlotPeriod& slots) {
  const auto [period, on_from, on_to, off_from, off_to] = slots;
  double on_sum = 0.0, off_sum = 0.0;
  std::size_t on = 0, off = 0;
  for (const auto& [time, level] : history) {
    const double phase = std::fmod(time, period);
    if (phase >= on_from && phase <= on_to) {
      on_sum += level;
      ++on;
    } else if (phase >= off_from && phase <= off_to) {
      off_sum += level;
      ++off;
    }
  }
  if (off < kLeastOffLevels || on < kLeastOnLevels) {
    return std::nullopt;
  }
  const double contrast = on_sum / double(on) - off_sum / double(off);
  return contrast >= kSlotContrastDb ? std::optional<double>(contrast) : std::nullopt;
}

// The level history the slot timing is judged on: the power in the bins of the given components
// when the spectra are there, else the power of the whole audio.
std::vector<std::pair<double, double>> slot_levels(const Context& ctx,
                                                   const std::vector<Comp>& comps,
                                                   const std::vector<std::size_t>& members,
                                                   double bin_hz) {
  std::vector<std::pair<double, double>> levels;
  const auto& history = *ctx.history;
  if (ctx.spectra == nullptr || ctx.spectra->size() != history.size() || members.empty()) {
    for (const auto& [time, level] : history) levels.emplace_back(time, level);
    return levels;
  }
  std::vector<bool> bins(kBins, false);
  for (std::size_t i : members) {
    const double centre = comps[i].freq / bin_hz;
    const double half = std::ceil(double(comps[i].width) / 2.0);
    const auto first = std::size_t(std::clamp(std::floor(centre - half), 0.0, double(kBins - 1)));
    const auto last = std::size_t(std::clamp(std::ceil(centre + half), 0.0, double(kBins - 1)));
    for (std::size_t k = first; k <= last; ++k) bins[k] = true;
  }
  for (std::size_t e = 0; e < history.size(); ++e) {
    double sum = 0.0;
    for (std::size_t k = 0; k < kBins; ++k) {
      if (bins[k]) sum += (*ctx.spectra)[e][k];
    }
    levels.emplace_back(history[e].first, to_db(sum + 1e-12));
  }
  return levels;
}

struct Candidate {
  std::string mode;
  float conf = 0.0f;
  std::vector<std::size_t> members;  // indices into the component list
};

// The strongest of the listed components: highest level, the later one on equal levels.
std::size_t strongest(const std::vector<Comp>& comps, const std::vector<std::size_t>& members) {
  std::size_t best = members.front();
  for (std::size_t i : members) {
    if (comps[i].level >= comps[best].level) {
      best = i;
    }
  }
  return best;
}

// Peak bins of a carrier in three long slices of the window (start, middle, end); a drift of one
// to four bins across them (1.46 ... 5.9 Hz at 12 kHz, WSPR's tone spacing is 1.46 Hz) is how
// WSPR's slow four-tone keying looks on a carrier. The peak is looked for within kWsprSearchBins
// of the carrier, from bin 1 for carriers below bin kWsprLowCarrierBin.
constexpr int64_t kWsprSearchBins = 8;
constexpr int64_t kWsprLowCarrierBin = 10;
constexpr int64_t kWsprLeastDrift = 1;
constexpr int64_t kWsprMostDrift = 4;

class WsprProbe {
 public:
  WsprProbe(std::span<const float> samples, const Context& ctx) : samples_(samples), ctx_(ctx) {}

  bool passes(float freq) {
    const std::size_t n = samples_.size();
    if (n < kLongLen || ctx_.window_8192.size() != kLongLen) {
      return false;  // too short to resolve WSPR's tone spacing
    }
    if (spectra_.empty()) {
      const std::size_t starts[3] = {0, (n - kLongLen) / 2, (n - kLongLen) & ~std::size_t{1}};
      std::vector<Complex> buf(kLongLen);
      for (std::size_t start : starts) {
        for (std::size_t i = 0; i < kLongLen; ++i) {
          buf[i] = Complex(samples_[start + i] * ctx_.window_8192[i], 0.0f);
        }
        fft(buf);
        std::vector<double> power(kLongLen / 2);
        for (std::size_t k = 0; k < power.size(); ++k) {
          power[k] = std::norm(std::complex<double>(buf[k]));
        }
        spectra_.push_back(std::move(power));
      }
    }
    const double bin_hz = double(ctx_.rate) / double(kLongLen);
    const auto g = static_cast<int64_t>(std::llround(double(freq) / bin_hz));
    const int64_t first = g < kWsprLowCarrierBin ? 1 : g - kWsprSearchBins;
    const int64_t last = std::min<int64_t>(g + kWsprSearchBins, int64_t(kLongLen / 2) - 1);
    if (first > last) {
      return false;
    }
    int64_t low_peak = std::numeric_limits<int64_t>::max(), high_peak = -1;
    for (const auto& power : spectra_) {
      int64_t peak = first;
      for (int64_t k = first; k <= last; ++k) {
        if (power[std::size_t(k)] >= power[std::size_t(peak)]) {
          peak = k;
        }
      }
      low_peak = std::min(low_peak, peak);
      high_peak = std::max(high_peak, peak);
    }
    const int64_t drift = high_peak - low_peak;
    return drift >= kWsprLeastDrift && drift <= kWsprMostDrift;
  }

 private:
  std::span<const float> samples_;
  const Context& ctx_;
  std::vector<std::vector<double>> spectra_;
};

bool am_family(const std::string& mode) {
  static constexpr std::string_view kNames[] = {"am",  "amn", "sam", "sal",  "sau",
                                                "sas", "nfm", "drm", "nbfm", "nnfm"};
  return std::find(std::begin(kNames), std::end(kNames), mode) != std::end(kNames);
}

}  // namespace

Band analysis_band(int32_t lo_cut, int32_t hi_cut) {
  // 64-bit so that the most negative edge has a magnitude.
  const int64_t a = lo_cut, b = hi_cut;
  int64_t outer = std::max(std::abs(a), std::abs(b));
  int64_t inner = 0;
  if (a < 0 && b <= 0) {
    inner = std::min(std::abs(b), -a);  // lower sideband
  } else if (a < 0) {
    inner = 50;  // both sidebands
    outer = std::max(-a, b);
  } else {
    inner = std::min(std::abs(b), a);
  }
  const int64_t high = std::clamp<int64_t>(outer, 300, 3000);
  const int64_t low = std::max<int64_t>(std::min(high - 200, inner), 0);
  return {int32_t(low), int32_t(high)};
}

Spectrogram spectrogram(std::span<const float> samples, std::span<const float> window_1024) {
  Spectrogram spec;
  if (samples.size() < kFrameLen || window_1024.size() != kFrameLen) {
    return spec;
  }
  spec.frames = (samples.size() - kFrameLen) / kHop + 1;
  spec.power.resize(spec.frames * kBins);
  std::array<double, kBins> sums{};
  std::vector<Complex> buf(kFrameLen);
  for (std::size_t f = 0; f < spec.frames; ++f) {
    const float* frame = samples.data() + f * kHop;
    for (std::size_t i = 0; i < kFrameLen; ++i) {
      buf[i] = Complex(frame[i] * window_1024[i], 0.0f);
    }
    fft(buf);
    double* row = spec.power.data() + f * kBins;
    for (std::size_t k = 0; k < kBins; ++k) {
      row[k] = std::norm(std::complex<double>(buf[k])) + 1e-12;
      sums[k] += row[k];
    }
  }
  for (std::size_t k = 0; k < kBins; ++k) {
    spec.mean_db[k] = to_db(sums[k] / double(spec.frames));
  }
  return spec;
}

BinRange band_bins(double low_hz, double high_hz, double bin_hz) {
  BinRange r;
  const double lo = std::floor(std::max(low_hz, kLowestBandHz) / bin_hz);
  r.lo = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(lo, 0.0)), 1, kBins - 1 - kLeastBandBins);
  const double hi = std::ceil(high_hz / bin_hz);
  if (hi < double(r.lo + kLeastBandBins - 1)) {
    r.hi = r.lo + kLeastBandBins - 1;
  } else {
    r.hi = std::min<std::size_t>(static_cast<std::size_t>(hi), kBins - 1);
  }
  return r;
}

Floor noise_floor(std::span<const double> mean_db, BinRange band) {
  std::vector<double> sorted(mean_db.begin() + std::ptrdiff_t(band.lo),
                             mean_db.begin() + std::ptrdiff_t(band.hi) + 1);
  std::sort(sorted.begin(), sorted.end());
  Floor f;
  f.floor = sorted[sorted.size() / 4];
  f.threshold = std::max(f.floor + kThresholdAboveFloorDb, sorted.back() - kThresholdRangeDb);
  return f;
}

std::vector<std::pair<std::size_t, std::size_t>> split_run(std::span<const double> s,
                                                           std::size_t start, std::size_t end,
                                                           double threshold) {
  auto at = [&](std::ptrdiff_t k) {
    return (k < 0 || std::size_t(k) >= s.size()) ? kNegInf : s[std::size_t(k)];
  };
  std::vector<std::size_t> peaks;
  for (std::size_t p = start; p <= end; ++p) {
    const auto q = std::ptrdiff_t(p);
    if (s[p] > threshold + kPeakAboveThresholdDb && s[p] >= at(q - 1) && s[p] > at(q + 1)) {
      peaks.push_back(p);
    }
  }
  std::stable_sort(peaks.begin(), peaks.end(), [&](auto a, auto b) { return s[a] > s[b]; });
  // A weaker peak survives only if a dip of more than 10 dB below the lower of the two separates
  // it from every stronger peak; otherwise it is a ripple on the stronger one.
  std::vector<std::size_t> kept;
  for (std::size_t p : peaks) {
    bool separate = true;
    for (std::size_t k : kept) {
      const auto [a, b] = std::minmax(p, k);
      const double dip =
          *std::min_element(s.begin() + std::ptrdiff_t(a), s.begin() + std::ptrdiff_t(b) + 1);
      if (!(dip < std::min(s[p], s[k]) - kSeparatingDipDb)) {
        separate = false;
        break;
      }
    }
    if (separate) {
      kept.push_back(p);
    }
  }
  if (kept.size() < 2) {
    return {{start, end}};
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  std::size_t seg_start = start;
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    const std::size_t p = kept[i], q = kept[i + 1];
    std::size_t cut = p;
    for (std::size_t k = p; k < q; ++k) {
      if (s[k] < s[cut]) {
        cut = k;
      }
    }
    if (s[cut] > s[q]) {
      cut = q;
    }
    segments.emplace_back(seg_start, cut);
    seg_start = cut + 1;
  }
  segments.emplace_back(seg_start, end);
  return segments;
}

std::array<float, 128> mod_spectrum(std::span<const double> x) {
  const std::size_t len = x.size();
  const double mean =
      std::accumulate(x.begin(), x.end(), 0.0) / double(std::max<std::size_t>(len, 1));
  const std::size_t n = std::min<std::size_t>(len, 256);
  std::vector<Complex> buf(256);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = dsp::hann(double(i) / double(n));
    buf[i] = Complex(float((x[i] - mean) * hann), 0.0f);
  }
  fft(buf);
  std::array<float, 128> out{};
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = std::norm(buf[k]);
  }
  return out;
}

double pearson(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n < 4) {
    return 0.0;
  }
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= double(n);
  mb /= double(n);
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  if (saa <= 0.0 || sbb <= 0.0) {
    return 0.0;
  }
  return sab / std::sqrt(saa * sbb);
}

float psk_prominence(std::span<const float> samples, double rate, double freq_hz) {
  // The envelope is taken 256 times over the window (about every 8 ms at any rate): the signal
  // mixed down to 0 Hz and summed under a Hann taper three steps long. That passes the dip of
  // every PSK31 phase reversal, which the spectrogram's 85 ms frames smear away, and keeps a
  // neighbour 100 Hz off some 30 dB down, whose beat would alias near 31 Hz.
  constexpr std::size_t kSteps = 256;
  const std::size_t n = samples.size();
  const std::size_t step = n / kSteps;
  if (step < 2 || !(rate > 0.0)) {
    return 0.0f;
  }
  std::vector<std::complex<double>> base(n);
  const std::complex<double> turn = std::polar(1.0, -2.0 * std::numbers::pi * freq_hz / rate);
  std::complex<double> phasor = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    base[i] = double(samples[i]) * phasor;
    phasor *= turn;
    if (i % 1024 == 1023) phasor /= std::abs(phasor);  // keep rounding from shrinking it
  }
  const std::size_t len = 3 * step;
  std::vector<double> taper(len);
  for (std::size_t i = 0; i < len; ++i) taper[i] = dsp::hann(double(i) / double(len));
  std::vector<double> envelope(kSteps);
  for (std::size_t j = 0; j < kSteps; ++j) {
    const auto centre = int64_t(j * step + step / 2);
    const auto start = std::clamp<int64_t>(centre - int64_t(len / 2), 0, int64_t(n - len));
    std::complex<double> sum;
    for (std::size_t i = 0; i < len; ++i) sum += taper[i] * base[std::size_t(start) + i];
    envelope[j] = std::norm(sum);
  }

  const auto ms = mod_spectrum(envelope);
  const double hz_per_bin = rate / double(step) / double(kSteps);
  // Text (reversals only where Varicode has zeros) spreads as much power over the other
  // modulation frequencies as the 31.25 Hz line carries over its bin, about ten times less per
  // bin; against the loudest of some seventy such bins the line wins by only a few dB, against
  // their mean by ten.
  double in = 0.0, off = 0.0;
  std::size_t off_bins = 0;
  for (std::size_t k = 0; k < ms.size(); ++k) {
    const double hz = double(k) * hz_per_bin;
    if (hz >= 29.0 && hz <= 33.5) in = std::max(in, double(ms[k]));
    if (hz >= 5.0 && hz <= 45.0 && (hz < 27.0 || hz > 35.5)) {
      off += double(ms[k]);
      ++off_bins;
    }
  }
  off /= double(std::max<std::size_t>(off_bins, 1));
  // A Hann-windowed line of depth m (power envelope mean * (1 + m cos)) reads (mean * m * N / 4)^2;
  // PSK31 dips to nothing at every reversal (m near 1), while a steady or frequency-keyed carrier
  // moves its envelope only by leakage and the taper's slope. Below a tenth it is no PSK.
  const double mean =
      std::accumulate(envelope.begin(), envelope.end(), 0.0) / double(envelope.size());
  const double depth = 4.0 * std::sqrt(in) / std::max(mean * double(kSteps), 1e-30);
  if (in <= 0.0 || depth < 0.1) {
    return 0.0f;
  }
  return float(to_db(in / std::max(off, 1e-12)));
}

bool only_noise(std::span<const double> mean_db, BinRange band, double bin_hz) {
  // Least squares of S over log2 of the frequency, refitted on the bins near or below the line so
  // that a signal does not lift it; noise of any colour lies along it within a dB or two.
  std::vector<double> x, y;
  for (std::size_t k = std::max<std::size_t>(band.lo, 1); k <= band.hi && k < mean_db.size(); ++k) {
    x.push_back(std::log2(double(k) * bin_hz));
    y.push_back(mean_db[k]);
  }
  if (x.size() < 3) {
    return false;
  }
  std::vector<bool> use(x.size(), true);
  double slope = 0.0, offset = 0.0;
  for (int round = 0; round < 4; ++round) {
    double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!use[i]) continue;
      n += 1.0;
      sx += x[i];
      sy += y[i];
      sxx += x[i] * x[i];
      sxy += x[i] * y[i];
    }
    const double det = n * sxx - sx * sx;
    if (n < 3.0 || !(std::abs(det) > 1e-12)) {
      break;
    }
    slope = (n * sxy - sx * sy) / det;
    offset = (sy - slope * sx) / n;
    for (std::size_t i = 0; i < x.size(); ++i) use[i] = y[i] - (offset + slope * x[i]) <= 3.0;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(y[i] - (offset + slope * x[i]) < 8.0)) {
      return false;
    }
  }
  return true;
}

std::vector<Comp> components(const Spectrogram& spec, std::span<const float> samples, BinRange band,
                             Floor floor, double bin_hz) {
  const auto& s = spec.mean_db;
  const std::size_t frames = spec.frames;
  std::vector<Comp> comps;

  auto add = [&](std::size_t first, std::size_t last) {
    Comp c;
    double wsum = 0.0, wk = 0.0, peak = kNegInf;
    for (std::size_t k = first; k <= last; ++k) {
      const double w = std::pow(10.0, (s[k] - floor.floor) / 10.0);
      wsum += w;
      wk += w * double(k);
      peak = std::max(peak, s[k]);
    }
    c.freq = float(bin_hz * wk / std::max(wsum, 1e-9));
    std::vector<std::size_t> core;
    for (std::size_t k = first; k <= last; ++k) {
      if (s[k] >= peak - kWidthRangeDb) ++c.width;
      if (s[k] >= peak - kCoreRangeDb) core.push_back(k);
    }
    c.envelope.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      double sum = 0.0;
      for (std::size_t k : core) sum += spec.at(f, k);
      c.envelope[f] = float(to_db(sum));
    }
    std::vector<float> sorted = c.envelope;
    std::sort(sorted.begin(), sorted.end());
    c.floor = sorted[frames / 10];
    c.level = sorted[9 * frames / 10];
    const float mid = (c.floor + c.level) / 2.0f;
    // Hysteresis so that noise on a steady level does not count as keying.
    bool on = c.envelope.front() > mid;
    std::size_t above = 0;
    for (float v : c.envelope) {
      if (on && v < mid - kKeyingHysteresisDb) {
        ++c.transitions;
        on = false;
      } else if (v > mid + kKeyingHysteresisDb && !on) {
        ++c.transitions;
        on = true;
      }
      if (v > mid) ++above;
    }
    c.duty = float(double(above) / double(frames));
    c.psk = psk_prominence(samples, bin_hz * double(kFrameLen), c.freq);
    comps.push_back(std::move(c));
  };

  for (std::size_t k = band.lo; k <= band.hi;) {
    if (!(s[k] > floor.threshold)) {
      ++k;
      continue;
    }
    const std::size_t start = k;
    while (k + 1 <= band.hi && s[k + 1] > floor.threshold) ++k;
    for (const auto& [first, last] : split_run(s, start, k, floor.threshold)) {
      add(first, last);
    }
    ++k;
  }

  if (!comps.empty()) {
    float top = comps.front().level;
    for (const auto& c : comps) top = std::max(top, c.level);
    std::erase_if(comps, [&](const Comp& c) { return c.level < top - kWeakestComponentDb; });
  }
  return comps;
}

namespace {

// Band-wide features.
constexpr uint32_t kWideBins = 25;           // a component this wide fills the band by itself
// Syllabic modulation: the share of the band power's 0.5 ... 40 Hz modulation that lies at the
// 2 ... 8 Hz of syllables.
constexpr double kModulationLowHz = 0.5, kModulationHighHz = 40.0;
constexpr double kSyllableLowHz = 2.0, kSyllableHighHz = 8.0;
constexpr double kSyllabicShare = 0.3;
// A band whose summed power varies by less than this share of its mean from frame to frame, and
// that follows a noise line, is noise.
constexpr double kSteadyVariation = 0.2;

// SSTV: a wide component over the picture band, which the band must mostly fill and reach the
// top of, and a periodic line sync at 1200 Hz standing out of the floor.
constexpr float kPictureLowHz = 1500.0f, kPictureHighHz = 2300.0f;
constexpr double kPictureShare = 0.5;
constexpr double kSyncLowHz = 1170.0, kSyncHighHz = 1230.0;
constexpr double kSyncAboveFloorDb = 6.0;
// Line periods run from Robot 36's 150 ms to Scottie DX's 1050 ms.
constexpr double kShortestLineS = 0.14, kLongestLineS = 1.1;
constexpr std::size_t kSyncSpareFrames = 8;  // frames beyond the longest lag
constexpr double kSyncCorrelation = 0.5;
Detection sstv_detection() { return {"sstv", 0.8f, 1900.0f, 1100.0f, 1}; }

// Whole-band signals: many components keyed together, or a band mostly full with few of them.
constexpr std::size_t kManyComponents = 5;
constexpr std::size_t kCorrelatedAmong = 8;  // the first components in band order
constexpr double kTogetherCorrelation = 0.6;
constexpr float kFullBandHz = 900.0f;
constexpr std::size_t kFewComponents = 3;
Detection noise_detection() { return {"noise", 0.9f, 0.0f, 0.0f, 0}; }

// Per-component tests. Depth is level - floor of the envelope, dB.
constexpr float kKeyedDepthDb = 8.0f;
constexpr uint32_t kLeastTransitions = 3;
constexpr uint32_t kNarrowBins = 15;            // narrower than this: one keyed tone
constexpr double kFskAntiCorrelation = -0.2;    // the two tones of an FSK pair key in opposition
constexpr std::size_t kLeastCommonFrames = 4;
struct ShiftRange {
  float low, high;
};
// RTTY's 170 Hz and the 450 and 850 Hz of other FSK services, with room for mistuning.
constexpr ShiftRange kFskShifts[] = {{150.0f, 195.0f}, {430.0f, 470.0f}, {820.0f, 880.0f}};
constexpr uint32_t kMostCwTransitions = 90;
constexpr float kLeastCwDuty = 0.1f, kMostCwDuty = 0.9f;
constexpr float kPskProminenceDb = 6.0f;
constexpr uint32_t kLeastPskBins = 3, kMostPskBins = 8;
constexpr uint32_t kLeastDigitalBins = 4, kMostDigitalBins = 9;
constexpr float kMostDigitalDepthDb = 12.0f;
constexpr uint32_t kMostCarrierBins = 4;
constexpr float kMostCarrierDepthDb = 6.0f;
constexpr std::size_t kLeastSlotHistory = 100;  // ten seconds of levels
constexpr std::size_t kFewDigital = 2;          // this many or fewer unslotted: no FT8 guess
// The WSPR cycle: transmissions run from 1 s to 111.6 s into every even minute.
constexpr double kWsprCycleS = 120.0, kWsprOnFromS = 2.0, kWsprOnToS = 112.0;

// Confidences of the results.
constexpr float kRttyConf = 0.85f, kCwConf = 0.8f, kPskConf = 0.75f;
constexpr float kFt8SlottedConf = 0.9f, kFt4SlottedConf = 0.85f, kFt8GuessConf = 0.5f, kDigitalConf = 0.4f;
constexpr float kWsprInCycleConf = 0.7f, kWsprOutOfCycleConf = 0.4f, kCarrierConf = 0.7f;
constexpr float kAmFmConf = 0.8f, kVoiceConf = 0.75f, kBroadcastConf = 0.6f;
constexpr float kFallbackConf = 0.3f;

// What the decision needs of one window beside its components.
struct Window {
  std::span<const float> samples;
  const Spectrogram& spec;
  BinRange band;
  Floor floor;
  double bin_hz;
  double frame_rate;

  std::size_t bin_of(double hz) const {
    return std::min(static_cast<std::size_t>(std::floor(hz / bin_hz)), kBins - 1);
  }
};

std::size_t occupied_bins(const Window& w) {
  std::size_t occupied = 0;
  for (std::size_t k = w.band.lo; k <= w.band.hi; ++k) {
    if (w.spec.mean_db[k] > w.floor.threshold) ++occupied;
  }
  return occupied;
}

// Whether the band's total power swells and fades at the pace of syllables.
bool syllabic(const Window& w) {
  std::vector<double> totals(w.spec.frames, 0.0);
  for (std::size_t f = 0; f < w.spec.frames; ++f) {
    for (std::size_t k = w.band.lo; k <= w.band.hi; ++k) totals[f] += w.spec.at(f, k);
  }
  const auto ms = mod_spectrum(totals);
  double all = 0.0, speech = 0.0;
  for (std::size_t k = 0; k < ms.size(); ++k) {
    const double hz = double(k) * w.frame_rate / 256.0;
    if (hz >= kModulationLowHz && hz <= kModulationHighHz) all += ms[k];
    if (hz >= kSyllableLowHz && hz <= kSyllableHighHz) speech += ms[k];
  }
  return !(all <= 0.0 || speech / all < kSyllabicShare);
}

// Share of the picture band's bins above the threshold.
double picture_share(const Window& w) {
  const std::size_t first = w.bin_of(kPictureLowHz), last = w.bin_of(kPictureHighHz);
  std::size_t above = 0;
  for (std::size_t k = first; k <= last; ++k) {
    if (w.spec.mean_db[k] > w.floor.threshold) ++above;
  }
  return double(above) / double(last - first + 1);
}

// Whether the 1200 Hz sync repeats at an SSTV line period.
bool periodic_sync(const Window& w) {
  const std::size_t frames = w.spec.frames;
  const std::size_t first = w.bin_of(kSyncLowHz), last = w.bin_of(kSyncHighHz);
  std::vector<double> x(frames, 0.0);
  double total = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = first; k <= last; ++k) x[f] += w.spec.at(f, k);
    total += x[f];
  }
  const double sync_level = to_db(total / double(frames) / double(last - first + 1));
  // A lag covers the frames that overlap, and is judged on them alone, or the longest periods
  // (seen not quite twice in two seconds) could never reach the bar.
  const auto max_lag = static_cast<std::size_t>(std::floor(kLongestLineS * w.frame_rate));
  if (!(sync_level > w.floor.floor + kSyncAboveFloorDb) || frames < max_lag + kSyncSpareFrames) {
    return false;
  }
  const double mean = total / double(frames);
  double energy = 0.0;
  for (double& v : x) {
    v -= mean;
    energy += v * v;
  }
  if (!(energy > 0.0)) {
    return false;
  }
  const auto min_lag = std::max<std::size_t>(static_cast<std::size_t>(std::floor(kShortestLineS * w.frame_rate)), 1);
  double best = kNegInf;
  for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
    double sum = 0.0, head = 0.0, tail = 0.0;
    for (std::size_t i = 0; i + lag < frames; ++i) {
      sum += x[i] * x[i + lag];
      head += x[i] * x[i];
      tail += x[i + lag] * x[i + lag];
    }
    if (head > 0.0 && tail > 0.0) best = std::max(best, sum / std::sqrt(head * tail));
  }
  return best >= kSyncCorrelation;
}

// How much the band's summed power varies from frame to frame, as a share of its mean. Noise
// summed over the band hardly moves; speech with a smooth spectrum swells and fades. Each bin
// counts by its share of its own mean, or the loudest few bins of brown noise would decide alone
// and fluctuate like a narrow band.
double band_variation(const Window& w) {
  std::vector<double> inverse_mean(kBins, 0.0);
  for (std::size_t k = w.band.lo; k <= w.band.hi; ++k) {
    inverse_mean[k] = 1.0 / std::pow(10.0, w.spec.mean_db[k] / 10.0);
  }
  double sum = 0.0, sum2 = 0.0;
  for (std::size_t f = 0; f < w.spec.frames; ++f) {
    double total = 0.0;
    for (std::size_t k = w.band.lo; k <= w.band.hi; ++k) total += w.spec.at(f, k) * inverse_mean[k];
    sum += total;
    sum2 += total * total;
  }
  const double mean = sum / double(w.spec.frames);
  const double var = std::max(sum2 / double(w.spec.frames) - mean * mean, 0.0);
  return mean > 0.0 ? std::sqrt(var) / mean : 0.0;
}

// The first wide component over the picture band decides: SSTV when the band looks like a
// picture with its line sync, otherwise no other component is tried.
std::optional<Detection> sstv_stage(const Window& w, const std::vector<Comp>& comps, double high) {
  for (const Comp& c : comps) {
    if (c.width >= kWideBins && c.freq >= kPictureLowHz && c.freq <= kPictureHighHz) {
      if (picture_share(w) >= kPictureShare && high >= double(kPictureHighHz) && periodic_sync(w)) {
        return sstv_detection();
      }
      break;
    }
  }
  return std::nullopt;
}

// Broadcast audio or speech filling the band: AM or FM by the receiver's mode, else voice when
// syllabic.
Detection whole_band(const Window& w, const std::string& mode, float occupied_hz) {
  Detection d;
  if (am_family(mode)) {
    d.mode = mode.starts_with('n') ? "fm" : "am";
    d.conf = kAmFmConf;
  } else if (syllabic(w)) {
    d.mode = "voice";
    d.conf = kVoiceConf;
  } else {
    d.mode = "broadcast";
    d.conf = kBroadcastConf;
  }
  d.freq_hz = 0.0f;
  d.width_hz = occupied_hz;
  d.count = 1;
  return d;
}

// Whether many components rise and fall together (the mean correlation of their envelopes).
bool keyed_together(const std::vector<Comp>& comps) {
  if (comps.size() < kManyComponents) return false;
  const std::size_t n = std::min<std::size_t>(comps.size(), kCorrelatedAmong);
  double sum = 0.0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      sum += pearson(comps[i].envelope, comps[j].envelope);
      ++pairs;
    }
  }
  return sum / double(pairs) >= kTogetherCorrelation;
}

// The components by kind, as indices in band order.
struct Categories {
  std::vector<std::size_t> fsk, cw, psk, digital, carrier;
};

bool fsk_capable(const Comp& c) {
  return c.transitions >= kLeastTransitions && c.level - c.floor > kKeyedDepthDb && c.width < kNarrowBins;
}

bool standard_shift(float shift) {
  return std::any_of(std::begin(kFskShifts), std::end(kFskShifts),
                     [&](const ShiftRange& r) { return shift >= r.low && shift <= r.high; });
}

// FSK first: opposite keying of two tones at a standard shift pairs them (the lower one stands
// for the pair); the others are sorted by their own features.
Categories categorise(const std::vector<Comp>& comps) {
  Categories cat;
  std::vector<bool> paired(comps.size(), false);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    for (std::size_t j = i + 1; j < comps.size(); ++j) {
      if (paired[i] || paired[j] || !fsk_capable(comps[i]) || !fsk_capable(comps[j])) continue;
      if (!standard_shift(std::abs(comps[j].freq - comps[i].freq))) continue;
      const auto& a = comps[i].envelope;
      const auto& b = comps[j].envelope;
      if (std::min(a.size(), b.size()) < kLeastCommonFrames || !(pearson(a, b) < kFskAntiCorrelation)) continue;
      paired[i] = paired[j] = true;
      cat.fsk.push_back(i);
    }
  }
  cat.fsk.erase(std::unique(cat.fsk.begin(), cat.fsk.end()), cat.fsk.end());

  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (paired[i]) continue;
    const Comp& c = comps[i];
    const float depth = c.level - c.floor;
    if (depth > kKeyedDepthDb && c.transitions >= kLeastTransitions && c.transitions <= kMostCwTransitions &&
        c.width < kNarrowBins && c.duty >= kLeastCwDuty && c.duty <= kMostCwDuty && c.psk < kPskProminenceDb) {
      cat.cw.push_back(i);
    }
    if (c.width >= kLeastPskBins && c.width <= kMostPskBins && c.psk >= kPskProminenceDb) cat.psk.push_back(i);
    const bool is_carrier = c.width <= kMostCarrierBins && depth < kMostCarrierDepthDb;
    if (c.width >= kLeastDigitalBins && c.width <= kMostDigitalBins && depth < kMostDigitalDepthDb &&
        c.psk < kPskProminenceDb && !is_carrier) {
      cat.digital.push_back(i);
    }
    if (is_carrier) cat.carrier.push_back(i);
  }
  return cat;
}

struct SlotTiming {
  bool ft8 = false;
  bool ft4 = false;
};

// FT8 or FT4 slot timing in the level history of the digital components.
SlotTiming slot_timing(const Context& ctx, const std::vector<Comp>& comps, const std::vector<std::size_t>& digital,
                       double bin_hz) {
  SlotTiming timing;
  if (ctx.history == nullptr || ctx.history->size() < kLeastSlotHistory) return timing;
  const auto levels = slot_levels(ctx, comps, digital, bin_hz);
  const auto ft8 = slot_pattern(levels, kFt8Slots);
  const auto ft4 = slot_pattern(levels, kFt4Slots);
  // FT4's gap at the end of every second 7.5 s slot is also FT8's gap, so FT4 traffic shows
  // both patterns. It alone leaves the middle of FT8's on time empty (FT4's other gap), and
  // failing that its contrast is the sharper one (FT8 traffic fills FT4's mid-period gap).
  const bool mid_gap = slot_pattern(levels, kFt4GapInFt8Slot).has_value();
  timing.ft8 = ft8 && !(ft4 && (mid_gap || *ft4 > *ft8));
  timing.ft4 = ft4.has_value();
  return timing;
}

// A weak FT8 or FT4 signal in a crowded slot breaks up into single tones whose keying passes for
// CW. Morse keeps no slot timing: keyed narrow components whose levels rise and fall with FT8's or
// FT4's slots are pieces of those signals and join the digital list.
void join_slotted_keying(const Context& ctx, const std::vector<Comp>& comps, Categories& cat, double bin_hz) {
  if (cat.cw.empty()) return;
  const SlotTiming keyed = slot_timing(ctx, comps, cat.cw, bin_hz);
  if (!keyed.ft8 && !keyed.ft4) return;
  std::vector<std::size_t> joined;
  std::set_union(cat.digital.begin(), cat.digital.end(), cat.cw.begin(), cat.cw.end(), std::back_inserter(joined));
  cat.digital = std::move(joined);
  cat.cw.clear();
}

// The kind with the most components wins; on a tie the earlier offer stays.
class Choice {
 public:
  void offer(std::string mode, float conf, const std::vector<std::size_t>& members) {
    if (members.empty()) return;
    if (!best_ || best_->members.size() < members.size()) {
      best_ = Candidate{std::move(mode), conf, members};
    }
  }
  const std::optional<Candidate>& best() const { return best_; }

 private:
  std::optional<Candidate> best_;
};

std::optional<Candidate> choose(const Window& w, const Context& ctx, const std::vector<Comp>& comps) {
  Categories cat = categorise(comps);
  join_slotted_keying(ctx, comps, cat, w.bin_hz);
  const SlotTiming slots = slot_timing(ctx, comps, cat.digital, w.bin_hz);
  Choice choice;
  choice.offer("rtty", kRttyConf, cat.fsk);
  choice.offer("cw", kCwConf, cat.cw);
  choice.offer("psk", kPskConf, cat.psk);
  if (slots.ft8) {
    choice.offer("ft8", kFt8SlottedConf, cat.digital);
  } else if (slots.ft4) {
    choice.offer("ft4", kFt4SlottedConf, cat.digital);
  } else if (cat.digital.size() <= kFewDigital) {
    choice.offer("digital", kDigitalConf, cat.digital);
  } else {
    choice.offer("ft8", kFt8GuessConf, cat.digital);
  }
  if (!cat.carrier.empty()) {
    WsprProbe probe(w.samples, ctx);
    std::vector<std::size_t> wspr;
    for (std::size_t i : cat.carrier) {
      if (probe.passes(comps[i].freq)) wspr.push_back(i);
    }
    if (!wspr.empty()) {
      const double cycle = std::fmod(ctx.unix_now, kWsprCycleS);
      choice.offer("wspr", cycle >= kWsprOnFromS && cycle <= kWsprOnToS ? kWsprInCycleConf : kWsprOutOfCycleConf, wspr);
    } else {
      choice.offer("carrier", kCarrierConf, cat.carrier);
    }
  }
  return choice.best();
}

Detection detection_of(const Candidate& c, const std::vector<Comp>& comps, double bin_hz) {
  const Comp& strong = comps[strongest(comps, c.members)];
  return Detection{c.mode, c.conf, strong.freq, float(bin_hz * strong.width), uint32_t(c.members.size())};
}

// Nothing matched: some digital signal, named after its strongest component.
Detection fallback(const std::vector<Comp>& comps, double bin_hz) {
  Detection d{"digital", kFallbackConf, 0.0f, 0.0f, uint32_t(comps.size())};
  if (!comps.empty()) {
    std::vector<std::size_t> all(comps.size());
    std::iota(all.begin(), all.end(), 0);
    const Comp& c = comps[strongest(comps, all)];
    d.freq_hz = c.freq;
    d.width_hz = float(bin_hz * c.width);
  }
  return d;
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return out;
}

}  // namespace

std::optional<Detection> analyze(std::span<const float> samples, std::string_view mode_name, double low,
                                 double high, const Context& ctx) {
  const Spectrogram spec = spectrogram(samples, ctx.window_1024);
  if (spec.frames == 0 || ctx.rate == 0) {
    return std::nullopt;
  }
  const double bin_hz = double(ctx.rate) / double(kFrameLen);
  const BinRange band = band_bins(low, high, bin_hz);
  const Window w{samples, spec, band, noise_floor(spec.mean_db, band), bin_hz, double(ctx.rate) / double(kHop)};
  const std::vector<Comp> comps = components(spec, samples, band, w.floor, bin_hz);

  // Noise of any colour, before its slope can pass for signals at one band edge; speech with a
  // smooth spectrum would pass the line fit too, but not the steadiness.
  if (band_variation(w) < kSteadyVariation && only_noise(spec.mean_db, band, bin_hz)) {
    return noise_detection();
  }
  if (auto sstv = sstv_stage(w, comps, high)) {
    return sstv;
  }
  const std::string mode = lower_case(mode_name);
  const float occupied_hz = float(bin_hz * double(occupied_bins(w)));
  const bool wide = std::any_of(comps.begin(), comps.end(), [](const Comp& c) { return c.width >= kWideBins; });
  if (wide || keyed_together(comps) || (occupied_hz >= kFullBandHz && comps.size() < kFewComponents)) {
    return whole_band(w, mode, occupied_hz);
  }
  if (occupied_hz < kFullBandHz && comps.empty()) {
    return noise_detection();
  }
  if (auto best = choose(w, ctx, comps)) {
    return detection_of(*best, comps, bin_hz);
  }
  return fallback(comps, bin_hz);
}

}  // namespace corvid::classify::detail
