#include "corvid/wspr/wspr.hpp"

#include "corvid/dsp/window.hpp"
#include "corvid/wspr/code.hpp"
#include "corvid/dsp/fft.hpp"
#include "slot_spectrogram.hpp"
#include "subtract.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

namespace corvid::wspr {
namespace {

using Cd = std::complex<double>;
using detail::Cf;
using detail::kBaseRate;
using detail::kBaud;
using detail::kDriftSpan;
using detail::kSymbolLen;

constexpr int kMinBaseband = 20736;
constexpr int kMessageBits = 50;
// A transmission starts 1 s after the even minute; times are given from there.
constexpr double kNominalStart = 1.0;
// Candidates are looked for this far either side of the centre frequency.
constexpr double kMaxOffsetHz = 110.0;
// Each pass decodes what it can, takes it out of the baseband and looks again for what was hidden
// beside or under it, until nothing is left to try.
constexpr int kMaxPasses = 24;
// A subtracted signal changes the spectrogram within this distance (its tones, their sidelobes and
// 4 Hz of drift); peaks farther away that failed before are not tried again.
constexpr double kReachHz = 8.0;
// Peaks closer than two tones to a stronger one wait for a later pass.
constexpr double kShadowHz = 2.0 * kBaud + 0.1;
// Synchronisation over the tone power (-1...1) that a candidate needs in the spectrogram and after
// the correlation rounds to be demodulated, and to be demodulated again with the finer fit when
// the first demodulation fails: noise alone rarely reaches them (its best peaks lie near 0.15),
// signals at -32 dB do (0.18 to 0.25); on the same sweep files 0.16 decodes nothing more.
constexpr double kMinCoarseSync = 0.175;
constexpr double kMinFineSync = 0.16;
constexpr double kMinRefineSync = 0.18;
constexpr std::array<double, 4> kToneOffset = {-2.197265625, -0.732421875, 0.732421875,
                                               2.197265625};

// e^(-j 2 pi cycles): the phase is reduced first so that long sample indices keep their precision.
Cd unit_phasor(double cycles) {
  const double frac = cycles - std::floor(cycles);
  return std::polar(1.0, -2.0 * std::numbers::pi * frac);
}

// Block b averages input samples [b rate / 375, (b + 1) rate / 375), so the baseband runs at
// exactly 375 Hz whatever the rate: at rates that are no multiple of 375 (8000, 11025 Hz) equal
// blocks would make it run fast or slow and smear the symbols over the two minutes.
std::vector<Cf> downconvert(std::span<const float> x, uint32_t rate, double centre_hz) {
  std::vector<Cf> out;
  if (rate < kBaseRate) return out;  // a baseband sample needs at least one input sample
  const uint64_t blocks = x.size() * uint64_t{375} / rate;
  out.reserve(blocks);
  const double step = centre_hz / rate;
  // The phasor advances by recursion from sample to sample and is set exactly every kAnchorBlocks
  // blocks, before the recursion's rounding could grow.
  constexpr uint64_t kAnchorBlocks = 64;
  const Cd w = unit_phasor(step);
  Cf prev;
  Cd ph;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t n0 = b * rate / 375;
    const uint64_t n1 = (b + 1) * rate / 375;
    if (b % kAnchorBlocks == 0) ph = unit_phasor(step * static_cast<double>(n0));
    double i_acc = 0;
    double q_acc = 0;
    double pr = ph.real();
    double pi = ph.imag();
    for (uint64_t n = n0; n < n1; ++n) {
      const double v = x[n];
      // e^(-j phi) = cos phi - j sin phi: I += x cos, Q -= x sin.
      i_acc += v * pr;
      q_acc += v * pi;
      // Plain real arithmetic: std::complex products carry NaN checks.
      const double nr = pr * w.real() - pi * w.imag();
      pi = pr * w.imag() + pi * w.real();
      pr = nr;
    }
    ph = Cd(pr, pi);
    const auto len = static_cast<double>(n1 - n0);
    const Cf c(static_cast<float>(i_acc / len), static_cast<float>(q_acc / len));
    out.push_back(b == 0 ? c : (c + prev) * 0.5f);
    prev = c;
  }
  return out;
}

// e^(-j 2 pi t k / 256) for the tones t = 0...3: the four tones lie 375/256 Hz apart, exactly one
// cycle per symbol, so after mixing the lowest tone to zero the others are this table away.
using ToneTable = std::array<std::array<Cf, 256>, 4>;
const ToneTable& tone_turns() {
  static const ToneTable table = [] {
    ToneTable t{};
    for (int tone = 0; tone < 4; ++tone) {
      for (int n = 0; n < 256; ++n) {
        t[tone][n] = Cf(std::polar(1.0, -2.0 * std::numbers::pi * tone * n / 256.0));
      }
    }
    return t;
  }();
  return table;
}

// Four floats: the real or the imaginary parts of four consecutive samples. GCC's vector
// extension; the compiler does not vectorise the sums below by itself at -O2.
using F4 = float __attribute__((vector_size(16)));

// The phasor e^(-j 2 pi g0 k / 375) for k = 32 c + j as coarse(c) * fine[j]: fills the 32 fine
// phasors, four to a vector, and gives the coarse step (the phasor of 32 samples).
Cd fine_phasors(double g0, std::array<F4, 8>& fine_re, std::array<F4, 8>& fine_im) {
  const Cd w = unit_phasor(g0 / kBaseRate);
  Cd ph(1.0, 0.0);
  for (int j = 0; j < 32; ++j) {
    fine_re[j / 4][j % 4] = static_cast<float>(ph.real());
    fine_im[j / 4][j % 4] = static_cast<float>(ph.imag());
    ph *= w;
  }
  return ph;
}

// `tone_turns`, real and imaginary parts apart, and four entries longer than a symbol so that four
// consecutive samples read them without wrapping.
struct ToneTurnsSoa {
  std::array<std::array<float, 260>, 4> re{};
  std::array<std::array<float, 260>, 4> im{};
};
const ToneTurnsSoa& tone_turns_soa() {
  static const ToneTurnsSoa table = [] {
    const auto& t = tone_turns();
    ToneTurnsSoa v;
    for (int tone = 0; tone < 4; ++tone) {
      for (int n = 0; n < 260; ++n) {
        v.re[tone][n] = t[tone][n & 255].real();
        v.im[tone][n] = t[tone][n & 255].imag();
      }
    }
    return v;
  }();
  return table;
}

F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Adds four samples (tone 0's products) and their products with tones 1 to 3 at the turns' index
// `idx` to the eight sums (real and imaginary by tone). Spelled out: GCC does not unroll the loop
// over three tones at -O2.
[[gnu::always_inline]] inline void add_tone_sums(std::array<F4, 8>& acc, F4 vr, F4 vi, const ToneTurnsSoa& turns,
                                                 size_t idx) {
  const F4 t1r = load4(&turns.re[1][idx]);
  const F4 t1i = load4(&turns.im[1][idx]);
  const F4 t2r = load4(&turns.re[2][idx]);
  const F4 t2i = load4(&turns.im[2][idx]);
  const F4 t3r = load4(&turns.re[3][idx]);
  const F4 t3i = load4(&turns.im[3][idx]);
  acc[0] += vr;
  acc[1] += vi;
  acc[2] += vr * t1r - vi * t1i;
  acc[3] += vr * t1i + vi * t1r;
  acc[4] += vr * t2r - vi * t2i;
  acc[5] += vr * t2i + vi * t2r;
  acc[6] += vr * t3r - vi * t3i;
  acc[7] += vr * t3i + vi * t3r;
}

struct FreqDrift {
  double f;
  double r;
};

// Sync metric of every (lag, frequency/drift) pair, lags ascending; result[lag][fd].
// The tone power over a symbol does not depend on the phase at its first sample, so one running
// sum of the mixed-down signal per tone serves every lag: the power over [a, a+n) is the squared
// difference of two running sums, kept only where some lag's symbol starts or ends. The other
// tones are the lowest one's mixed product times a fixed table (`tone_turns`). The sums run four
// samples at a time, real and imaginary parts apart.
// `total`, when given, receives the power of all four tones beside each metric.
std::vector<double> sync_metrics(const std::vector<Cf>& z, const std::vector<int>& lags,
                                 const std::vector<FreqDrift>& fds,
                                 std::vector<double>* total = nullptr) {
  const auto& turns = tone_turns_soa();
  const long n_total = static_cast<long>(z.size());
  const size_t nl = lags.size();
  std::vector<double> metric(nl * fds.size(), 0.0);
  if (total != nullptr) total->assign(metric.size(), 0.0);
  // The running sums are read only where a lag's symbol starts or ends.
  std::vector<long> marks;
  std::vector<std::array<double, 8>> at;
  std::vector<double> powers(nl * 4);
  // The stretch of the baseband this symbol's lags cover, and it mixed down, four samples at a
  // time; a few zeros past the end fill the last four.
  std::vector<F4> zr;
  std::vector<F4> zi;
  std::vector<float> yr;
  std::vector<float> yi;
  std::array<F4, 8> fine_re{};
  std::array<F4, 8> fine_im{};
  for (int m = 0; m < kSymbols; ++m) {
    const long a_lo = std::max<long>(lags.front() + 256L * m, 0);
    const long a_hi = std::max<long>(lags.back() + 256L * m, 0);
    if (a_lo >= n_total) continue;  // every power is 0 and adds nothing
    const long end = std::min<long>(a_hi + kSymbolLen, n_total);
    const long len = end - a_lo;
    marks.clear();
    for (size_t li = 0; li < nl; ++li) {
      const long a = std::max<long>(lags[li] + 256L * m, 0);
      if (a >= n_total) continue;
      marks.push_back(a - a_lo);
      marks.push_back(std::min<long>(kSymbolLen, n_total - a) + a - a_lo);
    }
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    at.resize(marks.size());
    auto mark_of = [&](long pos) {
      return static_cast<size_t>(std::lower_bound(marks.begin(), marks.end(), pos) - marks.begin());
    };
    const auto groups = static_cast<size_t>((len + 3) / 4);
    zr.assign(groups, F4{});
    zi.assign(groups, F4{});
    for (long k = 0; k < len; ++k) {
      zr[k / 4][k % 4] = z[a_lo + k].real();
      zi[k / 4][k % 4] = z[a_lo + k].imag();
    }
    yr.resize(4 * groups + 4);
    yi.resize(4 * groups + 4);
    const double sign = kSyncVector[m] ? 1.0 : -1.0;
    for (size_t fi = 0; fi < fds.size(); ++fi) {
      const double g0 = fds[fi].f + fds[fi].r * (m / kBaud) + kToneOffset[0];
      const Cd w32 = fine_phasors(g0, fine_re, fine_im);
      Cd ph(1.0, 0.0);
      // y = z e^(-j 2 pi g0 k / 375), four samples at a time.
      for (size_t g = 0; g < groups; ++g) {
        if (g % 8 == 0 && g > 0) ph *= w32;
        const auto cr = static_cast<float>(ph.real());
        const auto ci = static_cast<float>(ph.imag());
        const F4 pr = cr * fine_re[g % 8] - ci * fine_im[g % 8];
        const F4 pi = cr * fine_im[g % 8] + ci * fine_re[g % 8];
        const F4 r = zr[g] * pr - zi[g] * pi;
        const F4 i = zr[g] * pi + zi[g] * pr;
        std::memcpy(&yr[4 * g], &r, sizeof r);
        std::memcpy(&yi[4 * g], &i, sizeof i);
      }
      // Real and imaginary parts of the four tones' running sums, from one mark to the next.
      std::array<double, 8> run{};
      at[0] = run;  // the first mark is the earliest start, position 0
      for (size_t mi = 1; mi < marks.size(); ++mi) {
        std::array<F4, 8> acc{};
        long k = marks[mi - 1];
        for (; k + 4 <= marks[mi]; k += 4) {
          add_tone_sums(acc, load4(&yr[k]), load4(&yi[k]), turns, static_cast<size_t>((a_lo + k) & 255));
        }
        for (; k < marks[mi]; ++k) {
          const auto idx = static_cast<size_t>((a_lo + k) & 255);
          for (int t = 0; t < 4; ++t) {
            const float tr = turns.re[t][idx];
            const float ti = turns.im[t][idx];
            acc[2 * t][0] += yr[k] * tr - yi[k] * ti;
            acc[2 * t + 1][0] += yr[k] * ti + yi[k] * tr;
          }
        }
        for (int q = 0; q < 8; ++q) run[q] += double(acc[q][0]) + acc[q][1] + acc[q][2] + acc[q][3];
        at[mi] = run;
      }
      for (size_t li = 0; li < nl; ++li) {
        const long a = std::max<long>(lags[li] + 256L * m, 0);
        for (int t = 0; t < 4; ++t) {
          double p = 0;
          if (a < n_total) {
            const long n = std::min<long>(kSymbolLen, n_total - a);
            const auto& e = at[mark_of(a + n - a_lo)];
            const auto& b = at[mark_of(a - a_lo)];
            const double re = e[2 * t] - b[2 * t];
            const double im = e[2 * t + 1] - b[2 * t + 1];
            p = re * re + im * im;
          }
          powers[li * 4 + t] = p;
        }
      }
      for (size_t li = 0; li < nl; ++li) {
        const double* p = &powers[li * 4];
        metric[li * fds.size() + fi] += sign * ((p[1] + p[3]) - (p[0] + p[2]));
        if (total != nullptr) (*total)[li * fds.size() + fi] += p[0] + p[1] + p[2] + p[3];
      }
    }
  }
  return metric;
}

// The four tones' correlations with z[a0, a0 + len), the lowest tone at g0 Hz, the reference at
// phase 0 at a0, summed from a0 up to every multiple of `step` (a multiple of 4) and to the end:
// sums[j] covers [a0, min(a0 + j step, a0 + len)), sums[0] is 0; `sums` holds ceil(len / step) + 1
// entries. Four samples at a time in float vectors, real and imaginary parts apart; the blocks'
// sums are added up in double.
void tone_sums(const std::vector<Cf>& z, long a0, long len, double g0, long step,
               std::span<std::array<Cd, 4>> sums) {
  const auto& turns = tone_turns_soa();
  const size_t blocks = sums.size() - 1;
  sums[0] = {};
  std::array<F4, 8> fine_re{};
  std::array<F4, 8> fine_im{};
  const Cd w32 = fine_phasors(g0, fine_re, fine_im);
  Cd ph(1.0, 0.0);
  std::array<double, 8> run{};
  long k = 0;
  for (size_t j = 1; j <= blocks; ++j) {
    const long stop = std::min(static_cast<long>(j) * step, len);
    std::array<F4, 8> acc{};
    for (; k < stop; k += 4) {
      if (k % 32 == 0 && k > 0) ph *= w32;
      F4 zr{};
      F4 zi{};
      for (long q = 0; q < 4 && k + q < len; ++q) {
        zr[q] = z[a0 + k + q].real();
        zi[q] = z[a0 + k + q].imag();
      }
      const auto cr = static_cast<float>(ph.real());
      const auto ci = static_cast<float>(ph.imag());
      const F4 pr = cr * fine_re[(k & 31) / 4] - ci * fine_im[(k & 31) / 4];
      const F4 pi = cr * fine_im[(k & 31) / 4] + ci * fine_re[(k & 31) / 4];
      const F4 vr = zr * pr - zi * pi;
      const F4 vi = zr * pi + zi * pr;
      add_tone_sums(acc, vr, vi, turns, static_cast<size_t>(k & 255));
    }
    for (int q = 0; q < 8; ++q) run[q] += double(acc[q][0]) + acc[q][1] + acc[q][2] + acc[q][3];
    for (int t = 0; t < 4; ++t) sums[j][t] = Cd(run[2 * t], run[2 * t + 1]);
  }
}

// Correlation of symbol `a...a+256` with each tone, the reference starting at phase 0.
std::array<Cd, 4> tone_amplitudes(const std::vector<Cf>& z, long a, double fm) {
  const long n_total = static_cast<long>(z.size());
  if (a >= n_total) return {};
  std::array<std::array<Cd, 4>, 2> sums;
  tone_sums(z, a, std::min<long>(kSymbolLen, n_total - a), fm + kToneOffset[0], kSymbolLen, sums);
  return sums[1];
}

struct Fit {
  int lag = 0;
  double f = 0;
  double r = 0;
  double metric = -std::numeric_limits<double>::max();
};

// The coarse fit sits within half a frame step (32 samples), a quarter tone bin and 1 Hz of drift
// of the signal; two rounds of correlation with the baseband narrow it to 4 samples, 0.09 Hz and
// 0.5 Hz (the first round in time and frequency only, the drift mattering least to the metric). `sync` gets the metric over the tone power (-1...1) of the best point.
Fit fine_search(const std::vector<Cf>& z, const detail::Coarse& c, double& sync) {
  Fit best{c.lag, c.f, c.r};
  std::vector<double> total;
  auto round = [&](const std::vector<int>& lags, const std::vector<FreqDrift>& fds) {
    const auto metric = sync_metrics(z, lags, fds, &total);
    for (size_t li = 0; li < lags.size(); ++li) {
      for (size_t fi = 0; fi < fds.size(); ++fi) {
        const size_t i = li * fds.size() + fi;
        if (metric[i] > best.metric) {
          best = {lags[li], fds[fi].f, fds[fi].r, metric[i]};
          sync = total[i] > 0 ? metric[i] / total[i] : 0.0;
        }
      }
    }
  };
  {
    std::vector<int> lags;
    for (int dl = -32; dl <= 32; dl += 16) lags.push_back(c.lag + dl);
    std::vector<FreqDrift> fds;
    for (double df : {-0.18, 0.0, 0.18}) fds.push_back({c.f + df, c.r});
    round(lags, fds);
  }
  {
    const Fit centre = best;
    std::vector<int> lags;
    for (int dl = -8; dl <= 8; dl += 4) lags.push_back(centre.lag + dl);
    std::vector<FreqDrift> fds;
    for (double df : {-0.09, 0.0, 0.09}) {
      for (double dd : {-0.5, 0.0, 0.5}) fds.push_back({centre.f + df, centre.r + dd / kDriftSpan});
    }
    round(lags, fds);
  }
  return best;
}

// ln I0(x), x >= 0, without overflow for the large arguments of strong signals.
double log_bessel_i0(double x) {
  if (x < 50.0) return std::log(std::cyl_bessel_i(0.0, x));
  return x - 0.5 * std::log(2.0 * std::numbers::pi * x);
}

using TonePowers = std::array<std::array<double, 4>, kSymbols>;
using ToneAmplitudes = std::array<std::array<Cd, 4>, kSymbols>;
using Llrs = std::array<double, kSymbols>;

// Signal and noise levels of one correlation (power of a tone over one symbol), measured over the
// whole message. The synchronisation bit says which two tones can carry a symbol, so the two
// others hold noise alone.
struct Levels {
  double signal;  // power of the sent tone less the noise in it
  double noise;
};

Levels levels(const TonePowers& powers) {
  double noise = 0;
  double peak = 0;
  for (int m = 0; m < kSymbols; ++m) {
    const auto& p = powers[m];
    const int s = kSyncVector[m];
    noise += p[1 - s] + p[3 - s];
    peak += std::max(p[s], p[s + 2]);
  }
  noise = std::max(noise / (2.0 * kSymbols), 1e-30);
  return {std::max(peak / kSymbols - noise, 0.1 * noise), noise};
}

// Log-likelihood ratio (1 over 0) of every channel symbol's data bit when the phase is unknown:
// only the two tones the synchronisation bit allows are compared, with the exact likelihood of a
// tone of unknown phase in Gaussian noise.
Llrs noncoherent_llrs(const TonePowers& powers) {
  const Levels lv = levels(powers);
  const double scale = 2.0 * std::sqrt(lv.signal) / lv.noise;
  Llrs llr{};
  for (int m = 0; m < kSymbols; ++m) {
    const auto& p = powers[m];
    const int s = kSyncVector[m];
    llr[m] = log_bessel_i0(scale * std::sqrt(p[s + 2])) - log_bessel_i0(scale * std::sqrt(p[s]));
  }
  return llr;
}

// Soft bits (0...255, 256 x the probability of a 1) in channel order.
std::array<uint8_t, kSymbols> soft_symbols(const Llrs& llr) {
  std::array<uint8_t, kSymbols> soft{};
  for (int m = 0; m < kSymbols; ++m) {
    const double one = 1.0 / (1.0 + std::exp(-std::clamp(llr[m], -50.0, 50.0)));
    soft[m] = static_cast<uint8_t>(std::clamp(std::lround(255.0 * one), 0L, 255L));
  }
  return soft;
}

// One demodulation of a candidate: every symbol's correlation with each of its four tones.
struct Demod {
  ToneAmplitudes amps{};
  TonePowers powers{};
};

Demod demodulate(const std::vector<Cf>& z, const Fit& fit) {
  Demod d;
  for (int m = 0; m < kSymbols; ++m) {
    const long a = std::max<long>(fit.lag + 256L * m, 0);
    d.amps[m] = tone_amplitudes(z, a, fit.f + fit.r * (m / kBaud));
    for (int t = 0; t < 4; ++t) d.powers[m][t] = std::norm(d.amps[m][t]);
  }
  return d;
}

// `demodulate` at the lags first_lag, first_lag + step, ... (`count` of them), frequency and drift
// as in `fit`. Each symbol's windows at these lags overlap, so the correlations are read from one
// running sum per tone over the stretch they all cover, kept at every `step` samples: the cost of
// one demodulation and a bit, not of `count`. A window the baseband cuts at its start (negative
// lag) is still correlated on its own, as `demodulate` does.
std::vector<Demod> demodulate_lags(const std::vector<Cf>& z, const Fit& fit, int first_lag, int step,
                                   int count) {
  std::vector<Demod> out(static_cast<size_t>(count));
  const long n_total = static_cast<long>(z.size());
  std::vector<std::array<Cd, 4>> sums;
  for (int m = 0; m < kSymbols; ++m) {
    const double fm = fit.f + fit.r * (m / kBaud);
    const long base = first_lag + 256L * m;
    // The first lag whose window starts inside the baseband; those before it are done one by one.
    int i0 = 0;
    for (; i0 < count && base + static_cast<long>(i0) * step < 0; ++i0) {
      out[i0].amps[m] = tone_amplitudes(z, 0, fm);
    }
    const long a0 = base + static_cast<long>(i0) * step;
    if (i0 < count && a0 < n_total) {
      const long end = std::min<long>(base + static_cast<long>(count - 1) * step + kSymbolLen, n_total);
      // sums[j]: the correlations over [a0, min(a0 + j step, end)), the reference at phase 0 at a0.
      const auto blocks = static_cast<size_t>((end - a0 + step - 1) / step);
      sums.resize(blocks + 1);
      tone_sums(z, a0, end - a0, fm + kToneOffset[0], step, sums);
      for (int i = i0; i < count; ++i) {
        const long a = base + static_cast<long>(i) * step;
        if (a >= n_total) break;
        const auto from = static_cast<size_t>((a - a0) / step);
        const size_t to = std::min(from + kSymbolLen / step, blocks);
        for (int t = 0; t < 4; ++t) {
          // Back to the reference at phase 0 at the window's own start.
          const Cd back = unit_phasor(-(fm + kToneOffset[t]) * static_cast<double>(a - a0) / kBaseRate);
          out[i].amps[m][t] = (sums[to][t] - sums[from][t]) * back;
        }
      }
    }
    for (auto& d : out) {
      for (int t = 0; t < 4; ++t) d.powers[m][t] = std::norm(d.amps[m][t]);
    }
  }
  return out;
}

// A WSPR transmitter keeps its phase continuous, and over one symbol every tone turns an odd
// number of half cycles more than the centre frequency does, so the carrier phase at the start of
// a symbol does not depend on the data: the whole message is one slowly turning carrier that a
// receiver can follow.
struct Carrier {
  std::array<std::array<Cd, 4>, kSymbols> v{};  // tone correlations, carrier turned back to 0
  std::array<Cd, kSymbols> u{};                 // the carrier of each symbol, data undecided
  double weight = 0;  // signal over noise of `u` against that of a sent tone (relative)
  double cycles = 0;  // frequency error left by the fit, cycles per symbol
  double chirp = 0;   // drift error left by the fit, cycles per symbol per symbol
  double strength = 0;  // carrier power summed over the message, over the noise of one symbol
};

// The chirps the carrier is followed along, e^(-j 2 pi g m^2 / 2) over the message for g = i x
// kChirpStep, |i| <= kMaxChirps: the same for every candidate, so made once.
constexpr double kChirpStep = 1e-4;  // cycles per symbol per symbol
constexpr int kMaxChirps = 64;
using ChirpTurns = std::array<std::array<Cd, kSymbols>, 2 * kMaxChirps + 1>;
const ChirpTurns& chirp_turns() {
  // Never destroyed: a slot's decode thread may still be running while the program exits.
  static const ChirpTurns& table = *[] {
    auto* t = new ChirpTurns;
    for (int gi = -kMaxChirps; gi <= kMaxChirps; ++gi) {
      const double g = gi * kChirpStep;
      Cd ph(1.0, 0.0);
      Cd step = unit_phasor(0.5 * g);
      const Cd step2 = unit_phasor(g);
      for (int m = 0; m < kSymbols; ++m) {
        (*t)[static_cast<size_t>(gi + kMaxChirps)][m] = ph;
        ph *= step;
        step *= step2;
      }
    }
    return t;
  }();
  return table;
}

Carrier follow_carrier(const Demod& d, const Llrs& nc, const Fit& fit, double noise, int chirps) {
  Carrier c;
  double turns = 0;
  for (int m = 0; m < kSymbols; ++m) {
    const Cd back = unit_phasor(turns);
    for (int t = 0; t < 4; ++t) c.v[m][t] = d.amps[m][t] * back;
    turns += (fit.f + fit.r * (m / kBaud)) * (kSymbolLen / kBaseRate) + 0.5;
    turns -= std::floor(turns);
  }
  // Both candidate tones, each weighted by the probability that it was sent.
  double right = 0;
  double spread = 0;
  for (int m = 0; m < kSymbols; ++m) {
    const double q = 1.0 / (1.0 + std::exp(-std::clamp(nc[m], -50.0, 50.0)));
    const int s = kSyncVector[m];
    c.u[m] = (1.0 - q) * c.v[m][s] + q * c.v[m][s + 2];
    right += std::max(q, 1.0 - q);
    spread += q * q + (1.0 - q) * (1.0 - q);
  }
  c.weight = right / std::max(spread, 1e-30);
  // The frequency and drift errors the search leaves (up to a few tenths of a hertz, and of a
  // hertz over the message) turn the carrier by up to a cycle every few symbols: take the
  // frequency and drift where it adds up best, the frequency from one transform per drift.
  constexpr int kLen = 512;
  constexpr int kMaxBin = 80;  // +-0.16 cycles per symbol, +-0.23 Hz
  std::vector<Cf> buf(kLen);
  double best = -1;
  const auto& chirp = chirp_turns();
  chirps = std::min(chirps, kMaxChirps);
  for (int gi = -chirps; gi <= chirps; ++gi) {
    const double g = gi * kChirpStep;
    std::fill(buf.begin(), buf.end(), Cf());
    const auto& ph = chirp[static_cast<size_t>(gi + kMaxChirps)];
    for (int m = 0; m < kSymbols; ++m) {
      // u e^(-j 2 pi g m^2 / 2); plain real arithmetic, as std::complex products carry NaN checks.
      const Cd u = c.u[m];
      buf[m] = Cf(static_cast<float>(u.real() * ph[m].real() - u.imag() * ph[m].imag()),
                  static_cast<float>(u.real() * ph[m].imag() + u.imag() * ph[m].real()));
    }
    dsp::fft(buf);
    for (int k = -kMaxBin; k <= kMaxBin; ++k) {
      const Cf x = buf[(k + kLen) % kLen];
      const double p = double(x.real()) * x.real() + double(x.imag()) * x.imag();
      if (p > best) {
        best = p;
        c.cycles = static_cast<double>(k) / kLen;
        c.chirp = g;
      }
    }
  }
  for (int m = 0; m < kSymbols; ++m) {
    const Cd back = unit_phasor(c.cycles * m + 0.5 * c.chirp * m * m);
    for (auto& x : c.v[m]) x *= back;
    c.u[m] *= back;
  }
  c.strength = best / (noise * kSymbols);
  return c;
}

// Each symbol's two candidate tones are judged against a phase reference built from the symbols
// around it (its own noise left out). That gains up to the 3 dB between coherent and non-coherent
// detection when the phase holds, and falls back to the non-coherent likelihood when it does not
// (the reference then averages to little).
Llrs coherent_llrs(const Carrier& c, const Levels& lv) {
  constexpr int kHalfWindow = 20;
  std::array<Cd, kSymbols + 1> prefix{};
  for (int m = 0; m < kSymbols; ++m) prefix[m + 1] = prefix[m] + c.u[m];
  const double k = 2.0 * std::sqrt(lv.signal) / lv.noise;
  Llrs llr{};
  for (int m = 0; m < kSymbols; ++m) {
    const int lo = std::max(m - kHalfWindow, 0);
    const int hi = std::min(m + kHalfWindow, kSymbols - 1);
    const Cd ref = c.weight * (prefix[hi + 1] - prefix[lo] - c.u[m]);
    const int s = kSyncVector[m];
    llr[m] = log_bessel_i0(k * std::abs(c.v[m][s + 2] + ref)) -
             log_bessel_i0(k * std::abs(c.v[m][s] + ref));
  }
  return llr;
}

// The search's time and frequency steps, and the noise in its metric at low SNR, leave the fit
// tens of samples and a few tenths of a hertz off, which costs decibels. The followed carrier is
// a much sharper measure: try the lags and frequencies around the fit and keep the one where the
// carrier is strongest, with the frequency and drift it finds.
struct Refined {
  Fit fit;
  Demod demod;
  Carrier carrier;
  Levels lv;
};

Refined refine(const std::vector<Cf>& z, const Fit& start) {
  Refined best;
  best.carrier.strength = -1;
  // The first round takes the search's drift as nearly right; the second looks at drift errors of
  // up to 1.5 Hz over the message.
  auto consider = [&](const Fit& f, Demod& d, int chirps) {
    const Levels lv = levels(d.powers);
    Carrier c = follow_carrier(d, noncoherent_llrs(d.powers), f, lv.noise, chirps);
    if (c.strength > best.carrier.strength) best = {f, std::move(d), std::move(c), lv};
  };
  constexpr int kWideLags = 9;   // -64...+64 samples
  constexpr int kWideStep = 16;
  constexpr std::array<double, 3> kWideHz = {-0.37, 0.0, 0.37};
  std::array<std::vector<Demod>, kWideHz.size()> wide;
  for (size_t fi = 0; fi < kWideHz.size(); ++fi) {
    wide[fi] = demodulate_lags(z, {start.lag, start.f + kWideHz[fi], start.r}, start.lag - 64, kWideStep,
                               kWideLags);
  }
  for (int li = 0; li < kWideLags; ++li) {
    for (size_t fi = 0; fi < kWideHz.size(); ++fi) {
      const Fit f{start.lag - 64 + kWideStep * li, start.f + kWideHz[fi], start.r, start.metric};
      consider(f, wide[fi][li], 20);
    }
  }
  Fit centre = best.fit;
  centre.f += best.carrier.cycles * kBaud;
  centre.r += best.carrier.chirp * kBaud * kBaud;
  constexpr int kNarrowLags = 5;  // -8...+8 samples
  constexpr int kNarrowStep = 4;
  auto narrow = demodulate_lags(z, centre, centre.lag - 8, kNarrowStep, kNarrowLags);
  for (int li = 0; li < kNarrowLags; ++li) {
    consider({centre.lag - 8 + kNarrowStep * li, centre.f, centre.r, start.metric}, narrow[li], 64);
  }
  return best;
}

// Signal to noise in 2500 Hz of a decoded message. The signal is the power of the tone each symbol
// was sent on (known once decoded) less the noise in it; the noise is measured per symbol in bins
// 12 to 27 Hz either side, where the signal's own spectrum has died away even for strong signals
// (the unsent tones next to the sent one catch its leakage). The median of each side, over ln 2
// (exponential powers), resists other signals there; the geometric mean of the two sides follows
// the slope of the passband at the signal. A tone bin is 375/256 Hz wide, so the bin ratio sits
// 10 log10(2500 / (375/256)) = 32.3 dB above the SNR in 2500 Hz.
double snr_db(const std::vector<Cf>& z, const Fit& fit,
              const std::array<std::array<double, 4>, kSymbols>& powers,
              const std::array<uint8_t, kSymbols>& recoded) {
  const auto& order = interleave_order();
  double sent = 0;
  std::array<std::vector<double>, 2> sides;
  for (int j = 0; j < kSymbols; ++j) {
    const int m = order[j];
    sent += powers[m][kSyncVector[m] + 2 * recoded[j]];
  }
  // Hann-windowed noise bins: the rectangular window's slow sidelobes would carry a strong
  // signal's leakage this far out. Scaled back to what a rectangular bin holds of white noise.
  // Never destroyed: a slot's decode thread may still be running while the program exits.
  static const std::vector<float>& hann = *new const std::vector<float>(dsp::hann_window(kSymbolLen));
  double energy = 0;
  for (float w : hann) energy += double(w) * w;
  const double to_rect = kSymbolLen / energy;
  // The noise bins lie half a bin off the whole bins of the symbol's frequency fm (the four tones
  // sit at -1.5...+1.5 bins): mixed down by fm + half a bin, one 256-point transform holds them all.
  std::vector<Cf> windowed(kSymbolLen);
  for (int m = 0; m < kSymbols; ++m) {
    const long a = std::max<long>(fit.lag + 256L * m, 0);
    const long n = std::min<long>(kSymbolLen, static_cast<long>(z.size()) - a);
    if (n < kSymbolLen) continue;
    const double fm = fit.f + fit.r * (m / kBaud);
    const Cd w = unit_phasor((fm + 0.5 * kBaud) / kBaseRate);
    double pr = 1.0;
    double pi = 0.0;
    for (int k = 0; k < kSymbolLen; ++k) {
      // Plain real arithmetic: std::complex products carry NaN checks.
      const double zr = double(z[a + k].real()) * hann[k];
      const double zi = double(z[a + k].imag()) * hann[k];
      windowed[k] = Cf(static_cast<float>(zr * pr - zi * pi), static_cast<float>(zr * pi + zi * pr));
      const double nr = pr * w.real() - pi * w.imag();
      pi = pr * w.imag() + pi * w.real();
      pr = nr;
    }
    dsp::fft(windowed);
    for (int side = 0; side < 2; ++side) {
      for (int bin = 10; bin <= 17; bin += 7) {
        for (int t = 0; t < 4; ++t) {
          const int q = (side == 0 ? -bin : bin) + t - 2;  // fm + (q + 1/2) bins: the tone t there
          sides[side].push_back(std::norm(windowed[(q + kSymbolLen) % kSymbolLen]) * to_rect);
        }
      }
    }
  }
  if (sides[0].empty()) return -35.0;
  double log_noise = 0;
  for (auto& v : sides) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    log_noise += 0.5 * std::log10(std::max(v[v.size() / 2] / std::numbers::ln2, 1e-30));
  }
  const double noise = std::pow(10.0, log_noise);
  const double signal = std::max(sent / kSymbols - noise, 1e-30);
  return 10.0 * std::log10(signal / noise) - 10.0 * std::log10(2500.0 / (kBaseRate / kSymbolLen));
}

struct FanoTables {
  std::array<int, 256> m0{};
  std::array<int, 256> m1{};
};

FanoTables fano_tables() {
  FanoTables t;
  for (int s = 0; s < 256; ++s) {
    const double p = std::min(std::max((s + 0.5) / 256.0, 0.02), 0.98);
    t.m1[s] = static_cast<int>(std::round(10.0 * (std::log2(2.0 * p) - 0.45)));
    t.m0[s] = static_cast<int>(std::round(10.0 * (std::log2(2.0 * (1.0 - p)) - 0.45)));
  }
  return t;
}

struct Node {
  std::array<int32_t, 4> metrics{};
  std::array<int32_t, 2> sorted{};
  std::array<int32_t, 2> bits{0, 1};
  uint64_t branch = 0;
  uint32_t state = 0;
  int32_t gamma = 0;
};

int parity(uint32_t v) { return std::popcount(v) & 1; }

// Sequential decoding of the 81 bits; nullopt when the iteration budget runs out.
std::optional<std::array<uint8_t, kBits>> fano(const std::array<uint8_t, kSymbols>& d,
                                               const FanoTables& tab) {
  constexpr int32_t kDelta = 60;
  constexpr int kMaxIterations = 10000;
  std::array<Node, kBits + 1> nodes{};
  for (int k = 0; k < kBits; ++k) {
    const int a = d[2 * k];
    const int b = d[2 * k + 1];
    nodes[k].metrics = {tab.m0[a] + tab.m0[b], tab.m0[a] + tab.m1[b], tab.m1[a] + tab.m0[b],
                        tab.m1[a] + tab.m1[b]};
  }
  // Node k decides bit k; `state` holds the encoder state with that bit in its low bit.
  // The tail bits are known to be zero, so a tail node has a single branch: the search never
  // spends its budget on tails that could not have been sent, and a wrong message must pay the
  // full metric of 31 forced steps instead of picking the best-fitting tail.
  auto enter = [&](int k, uint32_t prev_state) {
    Node& nd = nodes[k];
    const uint32_t s = prev_state << 1;
    const int lsym = 2 * parity(s & 0xF2D05351U) + parity(s & 0xE4613C47U);
    const int32_t m0 = nd.metrics[lsym];
    const int32_t m1 = nd.metrics[3 ^ lsym];
    if (k >= kMessageBits) {
      nd.sorted = {m0, m0};
      nd.bits = {0, 0};
    } else if (m0 > m1) {
      nd.sorted = {m0, m1};
      nd.bits = {0, 1};
    } else {
      nd.sorted = {m1, m0};
      nd.bits = {1, 0};
    }
    nd.branch = 0;
    nd.state = s | static_cast<uint32_t>(nd.bits[0]);
  };
  int k = 0;
  nodes[0].gamma = 0;
  enter(0, 0);
  int32_t threshold = 0;
  bool done = false;
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    Node& nd = nodes[k];
    const int32_t g = nd.gamma + nd.sorted[nd.branch];
    if (g >= threshold) {
      if (nd.gamma < threshold + kDelta) {
        while (g >= threshold + kDelta) threshold += kDelta;
      }
      nodes[k + 1].gamma = g;
      ++k;
      if (k == kBits) {
        done = true;
        break;
      }
      enter(k, nodes[k - 1].state);
      continue;
    }
    for (;;) {
      if (k == 0 || nodes[k - 1].gamma < threshold) {
        threshold -= kDelta;
        Node& cur = nodes[k];
        if (cur.branch != 0) {
          cur.branch = 0;
          cur.state ^= 1U;
        }
        break;
      }
      --k;
      Node& back = nodes[k];
      if (back.branch == 0 && k < kMessageBits) {
        back.branch = 1;
        back.state ^= 1U;
        break;
      }
    }
  }
  if (!done) return std::nullopt;
  std::array<uint8_t, kBits> bits{};
  for (int i = 0; i < kBits; ++i) bits[i] = nodes[i].state & 1U;
  return bits;
}

struct Message {
  std::string call;
  std::string grid;
  int power = 0;
};

std::optional<Message> unpack(const std::array<uint8_t, kBits>& bits) {
  uint32_t n1 = 0;
  uint32_t n2 = 0;
  for (int i = 0; i < 28; ++i) n1 = (n1 << 1) | bits[i];
  for (int i = 28; i < 50; ++i) n2 = (n2 << 1) | bits[i];
  if (n1 >= 262177560U) return std::nullopt;
  auto alnum = [](uint32_t v) -> char {
    if (v < 10) return static_cast<char>('0' + v);
    if (v < 36) return static_cast<char>('A' + v - 10);
    return ' ';
  };
  auto letter = [](uint32_t v) -> char { return v < 26 ? static_cast<char>('A' + v) : ' '; };
  std::string call(6, ' ');
  call[5] = letter(n1 % 27);
  call[4] = letter((n1 / 27) % 27);
  call[3] = letter((n1 / 729) % 27);
  call[2] = static_cast<char>('0' + (n1 / 19683) % 10);
  call[1] = alnum((n1 / 196830) % 36);
  call[0] = alnum(n1 / 7085880);
  const auto first = call.find_first_not_of(' ');
  const auto last = call.find_last_not_of(' ');
  call = first == std::string::npos ? std::string() : call.substr(first, last - first + 1);
  if (call.size() < 3) return std::nullopt;
  const uint32_t pw = n2 % 128;
  if (pw < 64 || pw > 124) return std::nullopt;
  const int power = static_cast<int>(pw) - 64;
  const int unit = power % 10;
  if (unit != 0 && unit != 3 && unit != 7) return std::nullopt;
  if (n2 >= 4147328U) return std::nullopt;
  const uint32_t g = n2 / 128;
  const uint32_t a = 179 - g / 180;
  const uint32_t b = g % 180;
  std::string grid = {static_cast<char>('A' + a / 10), static_cast<char>('A' + b / 10),
                      static_cast<char>('0' + a % 10), static_cast<char>('0' + b % 10)};
  return Message{call, grid, power};
}

// The first demodulation at the searched fit; when it does not decode, a finer fit with nearly
// coherent soft bits. Each demodulation is checked against its own hard decisions.
struct Decoded {
  Message msg;
  Fit fit;
  Demod demod;
  std::array<uint8_t, kSymbols> recoded{};
};

std::optional<Decoded> decode_candidate(const std::vector<Cf>& z, const Fit& searched, double sync,
                                        bool deep, const FanoTables& tab) {
  const auto& order = interleave_order();
  std::optional<Decoded> out;
  auto attempt = [&](const Llrs& llr, const Fit& fit, Demod& demod) {
    const auto soft = soft_symbols(llr);
    std::array<uint8_t, kSymbols> d{};
    for (int j = 0; j < kSymbols; ++j) d[j] = soft[order[j]];
    const auto bits = fano(d, tab);
    if (!bits) return;
    if (std::any_of(bits->begin() + kMessageBits, bits->end(), [](uint8_t b) { return b != 0; })) return;
    const auto m = unpack(*bits);
    if (!m) return;
    const auto coded = conv_encode(*bits);
    int agree = 0;
    for (int j = 0; j < kSymbols; ++j) agree += coded[j] == (d[j] >= 128 ? 1 : 0);
    if (agree < 140) return;
    out = Decoded{*m, fit, std::move(demod), coded};
  };
  {
    Demod demod = demodulate(z, searched);
    const Llrs llr = noncoherent_llrs(demod.powers);
    attempt(llr, searched, demod);
  }
  if (!out && deep && sync >= kMinRefineSync) {
    Refined r = refine(z, searched);
    attempt(coherent_llrs(r.carrier, r.lv), r.fit, r.demod);
    if (out) out->fit.metric = sync_metrics(z, {out->fit.lag}, {{out->fit.f, out->fit.r}})[0];
  }
  return out;
}

// The channel tones of a decoded message: synchronisation bit plus twice the coded bit.
std::array<uint8_t, kSymbols> channel_tones(const std::array<uint8_t, kSymbols>& coded) {
  const auto& order = interleave_order();
  std::array<uint8_t, kSymbols> tones{};
  for (int j = 0; j < kSymbols; ++j) {
    tones[order[j]] = static_cast<uint8_t>(kSyncVector[order[j]] + 2 * coded[j]);
  }
  return tones;
}

// Two peaks at the same place (of two spectrograms of the baseband).
bool same_place(const detail::Coarse& a, const detail::Coarse& b) {
  return std::abs(a.f - b.f) < 0.5 * detail::kBinHz && std::abs(a.lag - b.lag) <= detail::kFrameStep;
}

// A candidate already tried without a decode, seen again at the same place.
bool tried(const detail::Coarse& c, const std::vector<detail::Coarse>& failed) {
  return std::any_of(failed.begin(), failed.end(), [&](const detail::Coarse& f) { return same_place(f, c); });
}

// The peaks (strongest first) this pass decodes: each the strongest within two tones that has not
// been tried yet. What lies that close to a stronger peak waits until the stronger one is decoded
// and subtracted, or has failed: a peak between two signals or beside one is mostly a ghost of
// their tones, and trying every ghost would cost more than all the signals.
std::vector<detail::Coarse> choose_candidates(const std::vector<detail::Coarse>& peaks,
                                              const std::vector<detail::Coarse>& failed) {
  std::vector<detail::Coarse> open;
  for (const auto& p : peaks) {
    if (!tried(p, failed)) open.push_back(p);
  }
  std::vector<detail::Coarse> chosen;
  for (const auto& p : open) {
    const bool shadowed = std::any_of(chosen.begin(), chosen.end(), [&](const detail::Coarse& c) {
      return std::abs(c.f - p.f) < kShadowHz;
    });
    if (!shadowed) chosen.push_back(p);
  }
  return chosen;
}

}  // namespace

std::vector<WsprDecode> decode(std::span<const float> samples, uint32_t sample_rate,
                               double centre_hz) {
  std::vector<WsprDecode> out;
  auto z = downconvert(samples, sample_rate, centre_hz);
  if (z.size() < static_cast<size_t>(kMinBaseband)) return out;
  const FanoTables tab = fano_tables();
  // Candidates that failed the first demodulation, and those that failed the finer one too.
  std::vector<detail::Coarse> failed;
  std::vector<detail::Coarse> failed_deep;
  bool deep = false;
  // The fits of this baseband's peaks, so that the finer demodulation need not search again.
  struct Searched {
    detail::Coarse peak;
    Fit fit;
    double sync;
  };
  std::vector<Searched> searched_fits;
  std::vector<detail::Coarse> peaks;
  bool changed = true;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (changed) {
      peaks = detail::coarse_candidates(detail::spectrogram(z), kMaxOffsetHz, kMinCoarseSync);
      deep = false;
    }
    changed = false;
    // The finer demodulation costs as much as a dozen first ones, and the peaks that need it most
    // often are ghosts of overlapping tones, which vanish once the signals they come from are
    // decoded and subtracted: it is tried only when the first demodulation has nothing left.
    std::vector<detail::Coarse> skip = failed_deep;
    if (!deep) skip.insert(skip.end(), failed.begin(), failed.end());
    const auto chosen = choose_candidates(peaks, skip);
    if (chosen.empty()) {
      if (deep) break;
      deep = true;
      continue;
    }
    for (const detail::Coarse& c : chosen) {
      const auto known = std::find_if(searched_fits.begin(), searched_fits.end(), [&](const Searched& f) {
        return same_place(f.peak, c);
      });
      double sync = 0;
      Fit searched;
      if (known != searched_fits.end()) {
        searched = known->fit;
        sync = known->sync;
      } else {
        searched = fine_search(z, c, sync);
        searched_fits.push_back({c, searched, sync});
      }
      const auto got = searched.metric > 0 && sync >= kMinFineSync
                           ? decode_candidate(z, searched, sync, deep, tab)
                           : std::nullopt;
      if (!got) {
        (deep ? failed_deep : failed).push_back(c);
        continue;
      }
      const auto tones = channel_tones(got->recoded);
      // The known tones give the frequency more closely than the search did.
      Fit fit = got->fit;
      fit.f = detail::refine_frequency(z, fit.lag, fit.f, fit.r, tones);
      WsprDecode dec;
      dec.call = got->msg.call;
      dec.grid = got->msg.grid;
      dec.power = got->msg.power;
      dec.snr = std::clamp(snr_db(z, fit, got->demod.powers, got->recoded), -35.0, 20.0);
      dec.freq = centre_hz + fit.f;
      dec.dt = fit.lag / kBaseRate - kNominalStart;
      dec.drift = fit.r * kDriftSpan;
      dec.sync = fit.metric;
      detail::subtract_signal(z, fit.lag, fit.f, fit.r, tones);
      // Only what lies near the subtracted signal looks different now.
      auto near = [&](const detail::Coarse& p) { return std::abs(p.f - fit.f) < kReachHz; };
      std::erase_if(failed, near);
      std::erase_if(failed_deep, near);
      std::erase_if(searched_fits, [&](const Searched& f) { return near(f.peak); });
      // The same message again within 2 Hz is the same transmission, found again from what an
      // earlier subtraction left: the better fit of the two stays, in the earlier one's place.
      const auto same = std::find_if(out.begin(), out.end(), [&](const WsprDecode& o) {
        return o.call == dec.call && o.grid == dec.grid && o.power == dec.power &&
               std::abs(o.freq - dec.freq) < 2.0;
      });
      if (same == out.end()) {
        out.push_back(std::move(dec));
        changed = true;
      } else if (dec.sync > same->sync) {
        *same = std::move(dec);
      }
    }
  }
  return out;
}

}  // namespace corvid::wspr
