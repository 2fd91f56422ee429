// Demodulation and decoding of one candidate: a narrow complex baseband cut from the slot's
// spectrum, fine time and frequency alignment on the sync symbols, soft bits from single symbols
// and coherent groups of symbols, belief propagation and ordered-statistics decoding, CRC check,
// and subtraction of every decoded signal so that weaker ones underneath become decodable.
#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#include "corvid/dsp/window.hpp"
#include "kit/ftx.hpp"
#include "kit/ldpc.hpp"
#include "kit/mode.hpp"
#include "kit/search.hpp"

namespace corvid::ft8::kit {

using cf = std::complex<float>;

struct SlotCache {
  int n_full = 0;                  // real FFT length of the slot at 12000 Hz
  int decim = 0;                   // 12000 Hz samples per baseband sample
  std::vector<float> audio;        // the slot, with decoded signals subtracted
  std::vector<cf> spectrum;        // its FFT (n_full / 2 + 1 bins), kept up to date by every subtraction
  std::vector<cf> roots;           // e^{-j 2 pi m / baseband_len}
  std::vector<float> halves[2];    // the audio's even and odd samples apart (the shift search's)
  kiss_fftr_cfg fwd = nullptr;
  kiss_fft_cfg bb_inv = nullptr;   // baseband inverse FFT
  kiss_fft_cfg bb_fwd = nullptr;   // baseband forward FFT (for subtraction)
  // Outcome of the candidates the multi-pass search already tried, by position.
  std::vector<std::pair<Candidate, Message>> decoded;
  std::vector<Candidate> failed;
  // An earlier decode of the slot's first `earlier_seconds` found the first `earlier_decodes` of
  // `decoded` (ftx_take_out_known).
  double earlier_seconds = -1.0;
  size_t earlier_decodes = 0;
  // Decodes of the search's last pass, whose subtraction waits until somebody reads the audio
  // (ftx_remainder): the search itself never looks at it again.
  struct Deferred {
    std::vector<uint8_t> tones;
    double start_s, f_hz;
  };
  std::vector<Deferred> unsubtracted;
  // Working buffers of the subtraction, kept from one decode to the next: fresh ones of this
  // size cost more in page faults than the arithmetic they hold.
  struct {
    std::vector<cf> ref, prod, csum, removed, removed_spectrum, powers;
    std::vector<float> ref_re, ref_im;
  } scratch;
  ~SlotCache() {
    kiss_fftr_free(fwd);
    kiss_fft_free(bb_inv);
    kiss_fft_free(bb_fwd);
  }
};

namespace {

// The spectrum and the sample halves from the audio, after the audio changed other than by a
// subtraction (which keeps them up to date itself).
void derive_from_audio(SlotCache& c) {
  c.spectrum.resize(size_t(c.n_full / 2 + 1));
  kiss_fftr(c.fwd, c.audio.data(), reinterpret_cast<kiss_fft_cpx*>(c.spectrum.data()));
  for (int p = 0; p < 2; ++p) {
    c.halves[p].assign((c.audio.size() + 1) / 2, 0.0f);
    for (size_t i = size_t(p); i < c.audio.size(); i += 2) c.halves[p][i / 2] = c.audio[i];
  }
}

SlotCache& cache_of(const Waterfall& wf) {
  auto& wfm = const_cast<Waterfall&>(wf);
  if (!wfm.cache) {
    const Mode& mode = mode_of(wf.protocol);
    auto c = std::make_shared<SlotCache>();
    c->decim = mode.sps / kBasebandSps;
    c->n_full = mode.baseband_len * c->decim;
    c->audio.assign(size_t(c->n_full), 0.0f);
    std::copy_n(wf.audio.begin(), std::min(wf.audio.size(), size_t(c->n_full)), c->audio.begin());
    c->fwd = kiss_fftr_alloc(c->n_full, 0, nullptr, nullptr);
    c->bb_inv = kiss_fft_alloc(mode.baseband_len, 1, nullptr, nullptr);
    c->bb_fwd = kiss_fft_alloc(mode.baseband_len, 0, nullptr, nullptr);
    derive_from_audio(*c);
    c->roots.resize(size_t(mode.baseband_len));
    for (int m = 0; m < mode.baseband_len; ++m)
      c->roots[size_t(m)] = std::polar(1.0f, float(-2.0 * std::numbers::pi * m / mode.baseband_len));
    wfm.cache = std::move(c);
  }
  return *wfm.cache;
}

// Complex baseband at 32 samples per symbol with the lowest tone at `f0` Hz shifted to 0 Hz.
// The pass band runs from `lo_tones` to `hi_tones` tone spacings around the lowest tone
// (default: the signal's own tones with half a spacing to spare, plus a skirt below).
std::vector<cf> baseband(SlotCache& c, const Mode& mode, double f0, double lo_tones = -1.5, double hi_tones = 0.0) {
  const int nb = mode.baseband_len;
  const double df = kRate / c.n_full;
  const double spacing = 1.0 / mode.period;
  const long i0 = std::lround(f0 / df);
  std::vector<cf> in(static_cast<size_t>(nb), cf{});
  std::vector<cf> out(static_cast<size_t>(nb));
  if (hi_tones <= 0.0) hi_tones = mode.tones + 0.5;
  const double lo = lo_tones * spacing, hi = hi_tones * spacing, edge = spacing;
  for (int k = -nb / 2; k < nb / 2; ++k) {
    const long bin = i0 + k;
    if (bin < 0 || bin >= long(c.spectrum.size())) continue;
    const double f = k * df;
    double w = 1.0;
    if (f < lo) w = f < lo - edge ? 0.0 : 0.5 * (1 + std::cos(std::numbers::pi * (lo - f) / edge));
    else if (f > hi) w = f > hi + edge ? 0.0 : 0.5 * (1 + std::cos(std::numbers::pi * (f - hi) / edge));
    if (w == 0.0) continue;
    in[size_t((k + nb) % nb)] = c.spectrum[size_t(bin)] * float(w);
  }
  kiss_fft(c.bb_inv, reinterpret_cast<kiss_fft_cpx*>(in.data()), reinterpret_cast<kiss_fft_cpx*>(out.data()));
  const float scale = 1.0f / float(nb);
  for (auto& v : out) v *= scale;
  return out;
}

struct Twiddles {
  // e^{-j 2 pi (t + frac) n / 32} for tone t and fine frequency step.
  static constexpr int kSteps = 33;  // frequency steps from -0.4 to +0.4 tone spacing
  static constexpr float kSpan = 0.4f;
  std::vector<cf> w;  // [step][tone][n]
  int tones;
  explicit Twiddles(int tones_) : tones(tones_) {
    w.resize(size_t(kSteps) * tones * kBasebandSps);
    for (int s = 0; s < kSteps; ++s) {
      const double frac = -kSpan + 2.0 * kSpan * s / (kSteps - 1);
      for (int t = 0; t < tones; ++t)
        for (int n = 0; n < kBasebandSps; ++n)
          w[(size_t(s) * tones + t) * kBasebandSps + n] =
              std::polar(1.0f, float(-2.0 * std::numbers::pi * (t + frac) * n / kBasebandSps));
    }
  }
  // e^{-j 2 pi frac s} for symbol s: takes out a fine frequency step's phase advance per symbol.
  static constexpr int kMaxSymbols = 128;
  std::vector<cf> back = [] {
    std::vector<cf> b(size_t(kSteps) * kMaxSymbols);
    for (int s = 0; s < kSteps; ++s)
      for (int k = 0; k < kMaxSymbols; ++k)
        b[size_t(s) * kMaxSymbols + k] = std::polar(1.0f, float(-2.0 * std::numbers::pi * frac(s) * k));
    return b;
  }();
  const cf* at(int step, int tone) const { return w.data() + (size_t(step) * tones + tone) * kBasebandSps; }
  cf back_at(int step, int symbol) const { return back[size_t(step) * kMaxSymbols + size_t(symbol)]; }
  static double frac(int step) { return -kSpan + 2.0 * kSpan * step / (kSteps - 1); }
};

// The tables below are never destroyed: a slot's decode thread may still be running while the
// program exits and its static objects go.
const Twiddles& twiddles(const Mode& mode) {
  static const Twiddles &ft8 = *new const Twiddles(8), &ft4 = *new const Twiddles(4);
  return mode.tones == 8 ? ft8 : ft4;
}

// Complex products written out: the library's operator checks every result for infinities in an
// out-of-line call, which the inner loops cannot afford.
template <typename T>
std::complex<T> mul(std::complex<T> a, std::complex<T> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

cf symbol_dft(const std::vector<cf>& z, long start, const cf* w) {
  cf acc{};
  if (start < 0 || start + kBasebandSps > long(z.size())) return acc;
  // Written out: the library's complex product checks for infinities on every call.
  const cf* p = z.data() + start;
  float re = 0.0f, im = 0.0f;
  for (int n = 0; n < kBasebandSps; ++n) {
    re += p[n].real() * w[n].real() - p[n].imag() * w[n].imag();
    im += p[n].real() * w[n].imag() + p[n].imag() * w[n].real();
  }
  return {re, im};
}

// Sync power with each Costas array summed coherently: the array's symbols follow one another
// with continuous phase, so the sum is sharp in frequency (a quarter or a seventh of the tone
// spacing wide instead of a whole one) and gains over the noise.
float sync_power(const Mode& mode, const std::vector<cf>& z, long n0, int step, const Twiddles& tw) {
  float s = 0.0f;
  cf acc{};
  int prev = -2;
  for (const auto& [sym, tone] : mode.sync) {
    if (sym != prev + 1) {
      s += std::norm(acc);
      acc = cf{};
    }
    prev = sym;
    acc += mul(symbol_dft(z, n0 + long(sym) * kBasebandSps, tw.at(step, tone)), tw.back_at(step, sym));
  }
  return s + std::norm(acc);
}

// Soft bits are scaled to this rms before decoding.
constexpr double kSoftBitRms = 2.83;

void normalise(float* llr, int n) {
  double sum2 = 0.0;
  for (int i = 0; i < n; ++i) sum2 += double(llr[i]) * llr[i];
  const double rms = std::sqrt(sum2 / n);
  if (rms <= 0) return;
  const float k = float(kSoftBitRms / rms);
  for (int i = 0; i < n; ++i) llr[i] *= k;
}

// Soft bits from groups of `group` consecutive data symbols, combined coherently (the signal's
// phase runs on continuously from one symbol to the next).
void soft_bits(const Mode& mode, const std::vector<cf>& sym, int group, float llr[kN]) {
  const int nt = mode.tones, nb = mode.bits;
  int out = 0;
  const int blocks = int(mode.data.size()) / 29;
  for (int b = 0; b < blocks; ++b) {
    for (int g0 = 0; g0 < 29; g0 += group) {
      const int k = std::min(group, 29 - g0);
      const int nbits = nb * k;
      const int combos = 1 << nbits;
      // Coherent sums of every combination of bit values, built symbol by symbol: combination c
      // holds the symbols' values from the first (top bits of c) to the last.
      cf acc[1 << 9];
      acc[0] = cf{};
      for (int i = 0, have = 1; i < k; ++i, have <<= nb) {
        const cf* row = sym.data() + size_t(mode.data[size_t(b * 29 + g0 + i)]) * nt;
        cf value[8];
        for (int v = 0; v < nt; ++v) value[v] = row[mode.protocol == Protocol::Ft8 ? kFt8Gray[v] : kFt4Gray[v]];
        for (int c = have - 1; c >= 0; --c)
          for (int v = nt - 1; v >= 0; --v) {
            const cf a = acc[c];
            acc[(c << nb) | v] = cf(a.real() + value[v].real(), a.imag() + value[v].imag());
          }
      }
      float power[1 << 9];
      for (int c = 0; c < combos; ++c) power[c] = acc[c].real() * acc[c].real() + acc[c].imag() * acc[c].imag();
      // Bit j of the group is bit (nbits - 1 - j) of c: runs of combinations alternate between 0
      // and 1 there.
      float best1[9], best0[9];
      for (int j = 0; j < nbits; ++j) {
        const int run = 1 << (nbits - 1 - j);
        float m0 = -1.0f, m1 = -1.0f;
        for (int base = 0; base < combos; base += 2 * run) {
          for (int c = base; c < base + run; ++c) m0 = std::max(m0, power[c]);
          for (int c = base + run; c < base + 2 * run; ++c) m1 = std::max(m1, power[c]);
        }
        best0[j] = m0, best1[j] = m1;
      }
      for (int j = 0; j < nbits; ++j) llr[out++] = std::sqrt(best1[j]) - std::sqrt(best0[j]);
    }
  }
  normalise(llr, kN);
}

bool crc_ok(const uint8_t cw[kN], void*) {
  bool any = false;
  for (int i = 0; i < kN; ++i) any |= cw[i] != 0;
  if (!any) return false;
  uint16_t crc = crc14(cw);
  uint16_t got = 0;
  for (int i = 0; i < 14; ++i) got = uint16_t((got << 1) | cw[77 + i]);
  return crc == got;
}

// The 77 message bits of a codeword as payload bytes; FT4 sends them scrambled.
void codeword_payload(const uint8_t cw[kN], Protocol protocol, uint8_t payload[10]) {
  uint8_t bits[77];
  std::memcpy(bits, cw, 77);
  if (protocol == Protocol::Ft4)
    for (int i = 0; i < 77; ++i) bits[i] ^= kFt4Scramble[i];
  bits_payload(bits, payload);
}

// Frequency pulse of the Gaussian smoothing, sampled over the five symbols around a sample:
// entry (k * sps + i) is the weight of the symbol k - 2 places before the current one at sample
// i of the current symbol.
const std::vector<float>& pulse_table(const Mode& mode) {
  auto make = [](const Mode& m) {
    const double bt = m.protocol == Protocol::Ft8 ? 2.0 : 1.0;
    const double kk = std::numbers::pi * std::sqrt(2.0 / std::log(2.0)) * bt;
    std::vector<float> table(size_t(5 * m.sps));
    for (int k = 0; k < 5; ++k)
      for (int i = 0; i < m.sps; ++i) {
        // time relative to the centre of symbol j = s - (k - 2), in symbols
        const double t = (i + 0.5) / m.sps + (k - 2) - 0.5;
        table[size_t(k * m.sps + i)] = float(0.5 * (std::erf(kk * (t + 0.5)) - std::erf(kk * (t - 0.5))));
      }
    return table;
  };
  using Table = std::vector<float>;
  static const Table &ft8 = *new const Table(make(mode_of(Protocol::Ft8))),
                     &ft4 = *new const Table(make(mode_of(Protocol::Ft4)));
  return mode.protocol == Protocol::Ft8 ? ft8 : ft4;
}

// Subtraction of a decoded signal: a unit-amplitude reference of it, aligned to the audio to the
// sample, corrected for the residual frequency error, then removed with its complex amplitude
// measured along the signal (which follows slow fading).

// The demodulator's timing is good to a few milliseconds, but the tone changes of the reference
// must meet the signal's to a sample or two, else the residue stays large: the reference is slid
// over one baseband sample either way, in coarse steps first, then sample by sample around the
// best coarse shift (the correlation energy falls smoothly over a good part of a symbol, so both
// find the same peak).
constexpr long kShiftCoarseStep = 5;
// The reference's phasor is put back on the unit circle every this many samples while the
// frequency correction turns it.
constexpr long kRenormaliseEvery = 1024;
// Half the window, in symbols, over which the signal's complex amplitude is averaged: long enough
// to smooth the noise, short enough to follow fading. FT4's shorter symbols take twice as many.
int amplitude_half_window_symbols(const Mode& mode) { return mode.protocol == Protocol::Ft8 ? 2 : 4; }

// Stage 1: continuous-phase FSK of the tones with the transmitter's Gaussian smoothing, unit
// amplitude, lowest tone at `f_hz`, starting at phase 0.
void reference_waveform(const Mode& mode, const std::vector<uint8_t>& tones, double f_hz, std::vector<cf>& ref) {
  const double rate = kRate;
  const double spacing = 1.0 / mode.period;
  const std::vector<float>& shape = pulse_table(mode);
  ref.resize(tones.size() * size_t(mode.sps));
  // The phasor advances by the carrier's step times a small one for the deviation (under 0.004
  // rad a sample, where a short series is exact to double precision); once a symbol it is put
  // back on the unit circle.
  const int ns = int(tones.size());
  const std::complex<double> carrier = std::polar(1.0, 2.0 * std::numbers::pi * f_hz / rate);
  const double dev_step = 2.0 * std::numbers::pi * spacing / rate;
  std::complex<double> z = 1.0;
  for (int s = 0; s < ns; ++s) {
    z /= std::abs(z);
    // The tones of the five symbols around this one (the first and last repeated at the ends),
    // with their pulse weights for this symbol's samples.
    float around[5];
    const float* weight[5];
    for (int j = s - 2, k = 0; j <= s + 2; ++j, ++k) {
      around[k] = float(tones[size_t(std::clamp(j, 0, ns - 1))]);
      weight[k] = shape.data() + size_t(s - j + 2) * size_t(mode.sps);
    }
    cf* out = ref.data() + size_t(s) * size_t(mode.sps);
    for (int within = 0; within < mode.sps; ++within) {
      double dev = 0.0;
      for (int k = 0; k < 5; ++k) dev += around[k] * weight[k][within];
      out[within] = cf(float(z.real()), float(z.imag()));
      const double x = dev_step * dev, x2 = x * x;
      const std::complex<double> small(1.0 - x2 / 2.0 + x2 * x2 / 24.0, x * (1.0 - x2 / 6.0 + x2 * x2 / 120.0));
      z = mul(z, mul(carrier, small));
    }
  }
}

// Stage 2: the shift (samples, within one baseband sample either way) at which the reference's
// per-symbol correlations with the audio starting at `first` hold the most energy.
long best_shift(SlotCache& c, const Mode& mode, const std::vector<cf>& ref, long first) {
  const long n = long(ref.size());
  const int ns = int(n / mode.sps);
  // Every other sample is enough, as the product's image sits at twice the signal's frequency.
  // The even samples of the reference and the audio's even and odd samples are laid out apart,
  // so that the sums run over adjacent floats in four independent parts.
  const long size = long(c.audio.size());
  std::vector<float>& ref_re = c.scratch.ref_re;
  std::vector<float>& ref_im = c.scratch.ref_im;
  ref_re.assign(size_t(n + 1) / 2, 0.0f);
  ref_im.assign(size_t(n + 1) / 2, 0.0f);
  for (long i = 0; i < n; i += 2) ref_re[size_t(i / 2)] = ref[size_t(i)].real(), ref_im[size_t(i / 2)] = ref[size_t(i)].imag();
  const std::vector<float>* halves = c.halves;
  // Energies of several shifts at once, symbol by symbol, so that each symbol's samples are
  // read from the cache for all of them rather than from memory for each.
  auto energies_at = [&](const long* shifts, int count, double* energy) {
    std::fill(energy, energy + count, 0.0);
    for (int s = 0; s < ns; ++s)
      for (int q = 0; q < count; ++q) {
        const long base = first + shifts[q];
        const float* half = halves[base & 1].data();
        const long at = base >> 1;  // half[at + m] = audio[base + 2m]
        long lo = long(s) * mode.sps, hi = long(s + 1) * mode.sps;
        if (base + lo < 0) lo += ((-(base + lo)) + 1) / 2 * 2;
        hi = std::min(hi, size - base);
        const long m0 = lo / 2, m1 = (hi + 1) / 2;
        float re[4] = {}, im[4] = {};
        long m = m0;
        for (; m + 4 <= m1; m += 4)
          for (int k = 0; k < 4; ++k) {
            re[k] += half[at + m + k] * ref_re[size_t(m + k)];
            im[k] -= half[at + m + k] * ref_im[size_t(m + k)];
          }
        for (; m < m1; ++m) re[0] += half[at + m] * ref_re[size_t(m)], im[0] -= half[at + m] * ref_im[size_t(m)];
        const float sr = (re[0] + re[1]) + (re[2] + re[3]), si = (im[0] + im[1]) + (im[2] + im[3]);
        energy[q] += double(sr) * sr + double(si) * si;
      }
  };
  const long reach = mode.sps / kBasebandSps;
  std::vector<long> shifts;
  std::vector<double> energy;
  auto best_of = [&](long& shift, double& best_energy) {
    energy.resize(shifts.size());
    energies_at(shifts.data(), int(shifts.size()), energy.data());
    for (size_t q = 0; q < shifts.size(); ++q)
      if (energy[q] > best_energy) best_energy = energy[q], shift = shifts[q];
  };
  long shift = 0;
  double best_energy = -1.0;
  for (long d = -reach; d <= reach; d += kShiftCoarseStep) shifts.push_back(d);
  best_of(shift, best_energy);
  const long centre = shift;
  const long fine_lo = std::max(-reach, centre - kShiftCoarseStep + 1);
  const long fine_hi = std::min(reach, centre + kShiftCoarseStep - 1);
  shifts.clear();
  for (long d = fine_lo; d <= fine_hi; ++d)
    if (d != centre) shifts.push_back(d);
  best_of(shift, best_energy);
  return shift;
}

// Stage 3: the product of the audio from `at` on with the conjugate reference, after the
// reference's frequency is corrected by the phase drift between the product's symbol sums (the
// demodulator only knows the frequency to a fraction of a hertz). Turns `ref` by the correction.
void corrected_product(SlotCache& c, const Mode& mode, std::vector<cf>& ref, long at, std::vector<cf>& prod) {
  const long n = long(ref.size());
  const int ns = int(n / mode.sps);
  prod.assign(size_t(n), cf{});
  const long lo = std::max(0L, -at), hi = std::min(n, long(c.audio.size()) - at);
  for (long i = lo; i < hi; ++i) {
    const float a = c.audio[size_t(at + i)];
    prod[size_t(i)] = cf(a * ref[size_t(i)].real(), -a * ref[size_t(i)].imag());
  }
  cf drift{};
  cf prev{};
  for (int s = 0; s < ns; ++s) {
    cf b{};
    for (long i = long(s) * mode.sps; i < long(s + 1) * mode.sps; ++i) b += prod[size_t(i)];
    if (s > 0) drift += b * std::conj(prev);
    prev = b;
  }
  const double df = std::arg(drift) / (2.0 * std::numbers::pi * mode.period);
  const std::complex<double> step = std::polar(1.0, 2.0 * std::numbers::pi * df / kRate);
  // The correction's phasor block by block, from a table of its powers within a block, so that
  // the samples need not wait for one another.
  std::vector<cf>& powers = c.scratch.powers;
  powers.resize(size_t(kRenormaliseEvery));
  std::complex<double> p = 1.0;
  for (long j = 0; j < kRenormaliseEvery; ++j) {
    powers[size_t(j)] = cf(float(p.real()), float(p.imag()));
    p = mul(p, step);
  }
  std::complex<double> r = 1.0;
  for (long b0 = 0; b0 < n; b0 += kRenormaliseEvery) {
    const cf start(float(r.real()), float(r.imag()));
    const long len = std::min(kRenormaliseEvery, n - b0);
    for (long j = 0; j < len; ++j) {
      const cf rot = mul(start, powers[size_t(j)]);
      cf& f = ref[size_t(b0 + j)];
      cf& q = prod[size_t(b0 + j)];
      f = cf(f.real() * rot.real() - f.imag() * rot.imag(), f.real() * rot.imag() + f.imag() * rot.real());
      q = cf(q.real() * rot.real() + q.imag() * rot.imag(), q.imag() * rot.real() - q.real() * rot.imag());
    }
    r = mul(r, p);
    r /= std::abs(r);
  }
}

// Stage 4: takes the reference, scaled by the moving average of the product (the local complex
// amplitude), out of the audio from `at` on. The removed signal, complex, is kept at every
// `decim`-th sample of the slot (where the baseband's samples fall) for the spectrum's update.
void remove_signal(SlotCache& c, const Mode& mode, const std::vector<cf>& ref, const std::vector<cf>& prod, long at) {
  const long n = long(ref.size());
  const long half = long(mode.sps) * amplitude_half_window_symbols(mode);
  std::vector<cf>& csum = c.scratch.csum;
  csum.assign(size_t(n) + 1, cf{});
  for (long i = 0; i < n; ++i) csum[size_t(i) + 1] = csum[size_t(i)] + prod[size_t(i)];
  const float full_window = 2.0f / float(2 * half + 1);
  auto removed_at = [&](long i) {
    const long a = std::max(0L, i - half), b = std::min(n, i + half + 1);
    const float scale = b - a == 2 * half + 1 ? full_window : 2.0f / float(b - a);
    const cf amp = (csum[size_t(b)] - csum[size_t(a)]) * scale;
    return mul(amp, ref[size_t(i)]);
  };
  // Only the part that falls within the audio.
  const long lo = std::max(0L, -at), hi = std::min(n, long(c.audio.size()) - at);
  for (long i = lo; i < hi; ++i) {
    const long to = at + i;
    const float x = removed_at(i).real();
    c.audio[size_t(to)] -= x;
    c.halves[to & 1][size_t(to >> 1)] -= x;
  }
  std::vector<cf>& removed = c.scratch.removed;
  removed.assign(size_t(mode.baseband_len), cf{});
  for (long to = (at + lo + c.decim - 1) / c.decim * c.decim; to < at + hi; to += c.decim)
    removed[size_t(to / c.decim)] = removed_at(to - at);
}

// Stage 5: the slot's spectrum without the removed signal, in place of a new transform of the
// whole slot. The signal is narrow: its spectrum around its centre bin `centre` follows from its
// samples at the baseband rate, mixed down by that bin, with one baseband-length transform; the
// real audio's bins there hold half of it. Beyond the baseband's half width (100 Hz for FT8) the
// signal's spectrum is far under the noise, and what folds in from there likewise.
void update_spectrum(SlotCache& c, const Mode& mode, long centre) {
  const int nb = mode.baseband_len;
  std::vector<cf>& removed = c.scratch.removed;
  for (int m = 0; m < nb; ++m)
    removed[size_t(m)] = mul(removed[size_t(m)], c.roots[size_t((long(m) * centre) % nb)]);
  std::vector<cf>& out = c.scratch.removed_spectrum;
  out.resize(size_t(nb));
  kiss_fft(c.bb_fwd, reinterpret_cast<kiss_fft_cpx*>(removed.data()), reinterpret_cast<kiss_fft_cpx*>(out.data()));
  const float scale = 0.5f * float(c.decim);
  for (int k = -nb / 2; k < nb / 2; ++k) {
    const long bin = centre + k;
    if (bin < 0 || bin >= long(c.spectrum.size())) continue;
    c.spectrum[size_t(bin)] -= out[size_t((k + nb) % nb)] * scale;
  }
}

// Removes a decoded signal starting `start_s` seconds into the slot audio, lowest tone at `f_hz`.
void subtract(SlotCache& c, const Mode& mode, const std::vector<uint8_t>& tones, double start_s, double f_hz) {
  const long first = std::lround(start_s * kRate);
  std::vector<cf>& ref = c.scratch.ref;
  reference_waveform(mode, tones, f_hz, ref);
  const long at = first + best_shift(c, mode, ref, first);
  corrected_product(c, mode, ref, at, c.scratch.prod);
  remove_signal(c, mode, ref, c.scratch.prod, at);
  const double centre_hz = f_hz + 0.5 * (mode.tones - 1) / mode.period;
  update_spectrum(c, mode, std::lround(centre_hz * c.n_full / kRate));
}

void subtract_deferred(SlotCache& c, const Mode& mode) {
  for (const auto& d : c.unsubtracted) subtract(c, mode, d.tones, d.start_s, d.f_hz);
  c.unsubtracted.clear();
}

}  // namespace

constexpr int kSearchPasses = 4;
constexpr int kSearchIterations = 25;
// The fast search gives FT4 one pass over its best-scored 40 candidates, every step but the
// neighbouring positions (which doubled the cost): further passes find the signals under
// those decoded, but the subtraction and the fresh spectrum they need cost more than a dozen
// candidates' decoding for each signal decoded, and belief propagation alone loses 1 dB on weak
// signals. A crowded FT8 slot needs the passes to find as many signals as the peers' fast depth
// (a single pass over all its candidates found 45 of 80 signals where they find 64), so FT8 gets
// the quick passes in full.
constexpr int kFastFt4Candidates = 40;
// A codeword from ordered statistics must lie close to the received bits: with soft bits scaled
// to rms 2.83, true decodes near the threshold measure distances of 20-36 and as many disagreeing
// hard bits. Codewords that only pass the CRC by chance come as close, so they are also held to
// the shape of real traffic; with that, noise-only slots (190 FT4, 65 FT8) gave no decode at all.
constexpr float kOsdMaxDistance = 36.0f;
constexpr int kOsdMaxHardErrors = 36;
constexpr int kBeliefIterations = 4;
// Sync ratio at the aligned position: weak signals that still decode align to 3.8 and more;
// below 2 there is only noise, and ordered statistics (the costly step) is worth trying only
// from 2.5 on.
constexpr double kMinSyncRatio = 2.0;
constexpr double kOsdMinSyncRatio = 2.5;
// Tone spacings between a subtracted signal's lowest tone and a candidate's beyond which the
// subtraction leaves the candidate's baseband as it was: the baseband reaches 2.9 spacings below
// the candidate and the tones plus 1.9 above (skirts and fine alignment), the signal one below
// and its tones above; with a spacing to spare, FT8 takes 12 and FT4 8.
double subtraction_reach(const Mode& mode) { return mode.tones + 4.0; }
// Tone spacings from a decoded FT8 signal's frequency within which a candidate gets no costly
// steps: on the busy-band files of 50 to 150 signals, 66 candidates there reached those steps
// and one of them decoded (the slot found it again without them), while they took two fifths
// of the costly steps' time on the 150-signal slot.
constexpr double kFt8ResidueSpacings = 0.5;
// Mean magnitude of the soft bits over their rms below which a candidate skips the costly steps:
// on the sweep and crowded files every decode that needed them had 0.77 or more; a crowded
// slot's failures reach down to 0.5.
constexpr double kMinSoftBitSpread = 0.71;
// Decodes found under the CQ hypothesis are held to a looser distance: the 32 assumed bits no
// longer count as evidence, and the rest of the codeword lies as close as that of plain decodes.
constexpr float kCqMaxDistance = 50.0f;

namespace {

// Codeword bits that every plain CQ shares (no number or letters after CQ): the first call
// field with its flag, and the message type. FT4 sends its message bits scrambled.
const std::vector<std::pair<int, uint8_t>>& cq_bits(Protocol protocol) {
  auto make = [](Protocol p) {
    uint8_t payload[10], bits[77];
    (void)pack_text("CQ K1ABC FN42", payload);
    payload_bits(payload, bits);
    std::vector<std::pair<int, uint8_t>> out;
    for (int i = 0; i < 77; ++i)
      if (i <= 28 || i >= 74) out.emplace_back(i, uint8_t(bits[i] ^ (p == Protocol::Ft4 ? kFt4Scramble[i] : 0)));
    return out;
  };
  using Bits = std::vector<std::pair<int, uint8_t>>;
  // Never destroyed, for the decode threads that outlive the program's static objects.
  static const Bits &ft8 = *new const Bits(make(Protocol::Ft8)), &ft4 = *new const Bits(make(Protocol::Ft4));
  return protocol == Protocol::Ft4 ? ft4 : ft8;
}

bool same_position(const Candidate& a, const Candidate& b) {
  return a.time_offset == b.time_offset && a.time_sub == b.time_sub && a.freq_offset == b.freq_offset &&
         a.freq_sub == b.freq_sub;
}

// Decoding one candidate: the sync peak found in time and frequency on its baseband, symbol
// spectra there, soft bits and belief propagation, then (for signals worth it) ordered
// statistics and the CQ hypothesis, at the peak and at its neighbours; a decode is measured
// (SNR, exact position) and subtracted from the slot.

// Fine alignment around the candidate: baseband samples either way and the step through them,
// and the step through the fine frequency steps; then one step either way around the best.
constexpr long kAlignReach = 10;
constexpr long kAlignTimeStep = 2;
constexpr int kAlignFreqStep = 2;
// Ordered statistics looks this many bits deep (order 2).
constexpr int kOsdOrder = 2;
// Soft-bit sets tried by belief propagation: single symbols, pairs, and the widest group (up to
// 9 bits: three FT8 symbols, four FT4 symbols); the fourth is their mean.
constexpr int kGroupSets = 3;
constexpr int kSoftBitSets = kGroupSets + 1;
// A weak signal's sync peak may sit a little off its best decoding position: so many
// neighbours (a baseband sample earlier and later, a fine frequency step lower and higher).
constexpr int kNeighbours = 4;
// SNR reported when the signal's power does not rise above the noise measured.
constexpr double kFloorSnr = -30.0;
// Most the phase drift between symbols may move the frequency, in tone spacings: more means the
// drift is noise, not a residual error of the fine search (a fortieth of the spacing).
constexpr double kMaxResidual = 0.05;
// Tone places beside the signal where its noise is measured, from a baseband reaching so many
// tone spacings below and above it; a Hann window keeps a strong signal's sidelobes out of them,
// and 8/3 converts its noise power back to the plain window's scale.
constexpr double kWideLowTones = -8.0;
constexpr double kWideHighExtra = 7.0;
double hann_to_plain_noise(double power) { return power * 8.0 / 3.0; }

// How hard a candidate is tried: belief propagation at its sync peak, every step there, or every
// step there and at the neighbouring positions.
enum class Effort { Quick, AtPeak, Thorough };

// The seeds of ordered statistics (stage 6), by bit: soft-bit sets 0 to 3, then their beliefs.
constexpr unsigned kAllSeeds = 0xFF;
// At the neighbours of an FT8 sync peak, the pair and widest-group sets, the pairs' beliefs and
// the mean's beliefs, and no CQ hypothesis: on the sweep and busy-band files every decode made
// at a neighbour came from one of those four seeds, and a crowded slot tries the neighbours of
// nearly a hundred candidates, which then take a third of the ordered statistics. FT4 keeps
// every step there.
constexpr unsigned kFt8NeighbourSeeds = 1u << 1 | 1u << 2 | 1u << (kSoftBitSets + 1) | 1u << (kSoftBitSets + 3);

struct Position {
  long n = 0;  // baseband samples from the first sample
  int f = 0;   // fine frequency step (Twiddles)
};

// Stage 1: the sync peak near baseband sample `n0`.
Position align_on_sync(const Mode& mode, const std::vector<cf>& z, long n0, const Twiddles& tw) {
  Position best{n0, Twiddles::kSteps / 2};
  float best_power = -1.0f;
  for (long dn = -kAlignReach; dn <= kAlignReach; dn += kAlignTimeStep)
    for (int fs = 0; fs < Twiddles::kSteps; fs += kAlignFreqStep) {
      const float s = sync_power(mode, z, n0 + dn, fs, tw);
      if (s > best_power) best_power = s, best = {n0 + dn, fs};
    }
  const Position coarse = best;
  for (long dn = -1; dn <= 1; ++dn)
    for (int df = -1; df <= 1; ++df) {
      const int fs = coarse.f + df;
      if (fs < 0 || fs >= Twiddles::kSteps) continue;
      const float s = sync_power(mode, z, coarse.n + dn, fs, tw);
      if (s > best_power) best_power = s, best = {coarse.n + dn, fs};
    }
  return best;
}

// Stage 2: every symbol's spectrum at the tone places, [symbol][tone]. A signal off the tone grid
// by a fraction of the spacing advances its phase by that fraction of a turn every symbol; taking
// it out keeps consecutive symbols coherent for the group metrics.
void symbol_spectra(const Mode& mode, const std::vector<cf>& z, const Twiddles& tw, Position at, std::vector<cf>& sym) {
  for (int s = 0; s < mode.symbols; ++s) {
    const cf back = tw.back_at(at.f, s);
    for (int t = 0; t < mode.tones; ++t)
      sym[size_t(s) * mode.tones + t] = mul(symbol_dft(z, at.n + long(s) * kBasebandSps, tw.at(at.f, t)), back);
  }
}

// Stage 3: sync quality, the expected sync tones' power over the mean of the other tones'.
double sync_ratio_of(const Mode& mode, const std::vector<cf>& sym) {
  double sync_sig = 0.0, sync_rest = 0.0;
  for (const auto& [s, tone] : mode.sync)
    for (int t = 0; t < mode.tones; ++t) {
      const double p = std::norm(sym[size_t(s) * mode.tones + t]);
      if (t == tone) sync_sig += p;
      else sync_rest += p / (mode.tones - 1);
    }
  return sync_rest > 0 ? sync_sig / sync_rest : 0.0;
}

struct SoftBits {
  float llr[kSoftBitSets][kN];
  float beliefs[kSoftBitSets][kN];  // what belief propagation made of each set
};

bool bp_found(const float llr[kN], int max_iterations, uint8_t cw[kN], float beliefs[kN]) {
  return bp_decode(llr, max_iterations, cw, beliefs, kBeliefIterations) == 0 && crc_ok(cw, nullptr);
}

// Stage 4: soft bits from each group width and belief propagation on them, then on their mean.
bool belief_propagation(const Mode& mode, const std::vector<cf>& sym, int max_iterations, SoftBits& bits,
                        uint8_t cw[kN], int& set) {
  const int groups[kGroupSets] = {1, 2, mode.protocol == Protocol::Ft8 ? 3 : 4};
  for (set = 0; set < kGroupSets; ++set) {
    soft_bits(mode, sym, groups[set], bits.llr[set]);
    if (bp_found(bits.llr[set], max_iterations, cw, bits.beliefs[set])) return true;
  }
  float* mean = bits.llr[kGroupSets];
  for (int i = 0; i < kN; ++i) mean[i] = (bits.llr[0][i] + bits.llr[1][i] + bits.llr[2][i]) / 3.0f;
  normalise(mean, kN);
  return bp_found(mean, max_iterations, cw, bits.beliefs[kGroupSets]);
}

// Stage 5: whether the soft bits are ruled by a few huge values (another signal's symbols leaking
// in), which mislead ordered statistics, as it trusts the largest most. Their mean magnitude then
// falls well below the rms, where noise keeps about 0.8 of it and decodable signals more.
bool ruled_by_few(const float llr[kN]) {
  double sum = 0.0, sum2 = 0.0;
  for (int i = 0; i < kN; ++i) sum += std::fabs(llr[i]), sum2 += double(llr[i]) * llr[i];
  return sum2 <= 0.0 || sum / std::sqrt(sum2 * kN) < kMinSoftBitSpread;
}

// The received bits `chan` that codeword `cw` contradicts: their summed magnitude and number.
void contradicted(const float* chan, const uint8_t cw[kN], float& distance, int& hard) {
  hard = 0;
  distance = 0.0f;
  for (int i = 0; i < kN; ++i)
    if ((chan[i] > 0) != (cw[i] != 0)) ++hard, distance += std::fabs(chan[i]);
}

// A codeword found by ordered statistics must lie close to the received bits `chan` and have the
// shape of real traffic: codewords that only pass the CRC by chance come as close.
bool plausible(const Mode& mode, const float* chan, const uint8_t cw[kN], float max_distance) {
  int hard = 0;
  float dist = 0.0f;
  contradicted(chan, cw, dist, hard);
  if (dist >= max_distance || hard > kOsdMaxHardErrors) return false;
  uint8_t payload[10];
  codeword_payload(cw, mode.protocol, payload);
  return looks_like_traffic(payload);
}

// Stage 6: ordered statistics on each soft-bit set, then on each set's belief-propagation
// beliefs (which often rank the reliable bits better than the channel does), those of `seeds`.
bool ordered_statistics(const Mode& mode, const SoftBits& bits, unsigned seeds, uint8_t cw[kN], int& set) {
  for (int g = 0; g < 2 * kSoftBitSets; ++g) {
    if (!(seeds >> g & 1)) continue;
    float dist = 0.0f;
    const float* seed = g < kSoftBitSets ? bits.llr[g] : bits.beliefs[g - kSoftBitSets];
    if (!osd_decode(seed, kOsdOrder, cw, crc_ok, nullptr, &dist)) continue;
    set = g % kSoftBitSets;
    if (plausible(mode, bits.llr[set], cw, kOsdMaxDistance)) return true;
  }
  return false;
}

// Stage 7: the CQ hypothesis. A CQ is the one message part every slot is full of, and knowing 32
// of its bits gains the last few tenths of a dB. Measured on reference-simulator files: FT4 at
// -18 dB went from 30 % to 42 % decoded, an FT8 CQ at -22 dB from 7 to 14 of 20; noise-only slots
// and near-noise files gave no more decodes than without it.
bool cq_hypothesis(const Mode& mode, const SoftBits& bits, int max_iterations, uint8_t cw[kN], int& set) {
  const auto& known = cq_bits(mode.protocol);
  // The mean and the widest-group soft bits; the other two sets found nothing more.
  for (const int g : {kGroupSets, kGroupSets - 1}) {
    float assumed[kN], belief[kN];
    std::copy(bits.llr[g], bits.llr[g] + kN, assumed);
    float big = 0.0f;
    for (int i = 0; i < kN; ++i) big = std::max(big, std::fabs(assumed[i]));
    for (const auto& [i, v] : known) assumed[i] = v ? big : -big;
    float dist = 0.0f;
    bool found = bp_found(assumed, max_iterations, cw, belief);
    if (!found) found = osd_decode(assumed, kOsdOrder, cw, crc_ok, nullptr, &dist);
    if (!found) found = osd_decode(belief, kOsdOrder, cw, crc_ok, nullptr, &dist);
    if (!found) continue;
    bool agrees = true;
    for (const auto& [i, v] : known) agrees &= cw[i] == v;
    set = g;
    if (agrees && plausible(mode, bits.llr[g], cw, kCqMaxDistance)) return true;
  }
  return false;
}

// A candidate's baseband and what its decoding steps share.
struct CandidateSignal {
  const Mode& mode;
  const Twiddles& tw;
  std::vector<cf> z;
  long audio_bb;  // baseband samples the slot's audio spans
};

struct Attempt {
  bool decoded = false;
  double sync_ratio = 0.0;
  bool hopeless = false;  // soft bits ruled by a few values: not worth the costly steps
  Fit fit;                // of a decode
};

// A decode's fit against the soft-bit set `set` it was found from.
Attempt decoded_by(Attempt out, Step step, const SoftBits& bits, int set, const uint8_t cw[kN]) {
  int hard = 0;
  out.decoded = true;
  out.fit.step = step;
  contradicted(bits.llr[set], cw, out.fit.distance, hard);
  out.fit.hard_errors = int16_t(hard);
  out.fit.sync_ratio = float(out.sync_ratio);
  return out;
}

// Stages 2 to 7 at one position (2 to 4 with a quick effort; fewer of 6 and 7 at a `neighbour` of
// the sync peak); `sym` and `cw` keep the symbol spectra and the codeword. When belief
// propagation is known to fail here (`bp_failed`, from a quick attempt on the same audio), it runs
// only the iterations whose beliefs the later steps use.
Attempt attempt_at(const CandidateSignal& sig, Position at, int max_iterations, Effort effort, bool neighbour,
                   std::vector<cf>& sym, uint8_t cw[kN], bool bp_failed = false) {
  const Mode& mode = sig.mode;
  Attempt out;
  symbol_spectra(mode, sig.z, sig.tw, at, sym);
  out.sync_ratio = sync_ratio_of(mode, sym);
  if (out.sync_ratio < kMinSyncRatio) return out;
  SoftBits bits;
  int set = 0;
  if (belief_propagation(mode, sym, bp_failed ? kBeliefIterations : max_iterations, bits, cw, set))
    return decoded_by(out, Step::Belief, bits, set, cw);
  if (effort == Effort::Quick) return out;
  out.hopeless = ruled_by_few(bits.llr[kGroupSets - 1]);
  if (out.hopeless) return out;
  // Symbols outside the audio carry no information, which ordered statistics would fill in as
  // freely as noise: only signals lying (but for a symbol) wholly within the slot get it.
  const bool whole = at.n >= -kBasebandSps && at.n + long(mode.symbols - 1) * kBasebandSps <= sig.audio_bb;
  if (!whole) return out;
  const bool all_steps = !neighbour || mode.protocol == Protocol::Ft4;
  const unsigned seeds = all_steps ? kAllSeeds : kFt8NeighbourSeeds;
  if (out.sync_ratio >= kOsdMinSyncRatio && ordered_statistics(mode, bits, seeds, cw, set))
    return decoded_by(out, Step::OrderedStatistics, bits, set, cw);
  if (all_steps && cq_hypothesis(mode, bits, max_iterations, cw, set))
    return decoded_by(out, Step::CqHypothesis, bits, set, cw);
  return out;
}

// Stage 8: SNR in 2500 Hz from the symbol spectra at the decoded tones, the noise from the
// median of the other tones' powers (robust against the signal's own spill-over into its
// neighbours at symbol transitions; the median of exponential powers is ln 2 times the mean).
// Strong signals spill into their own other tones more than noise fills them; a few tone places
// beside the signal, taken from a wider baseband, then tell the noise better.
double measure_snr(SlotCache& c, const Mode& mode, const std::vector<cf>& sym, const std::vector<uint8_t>& tones,
                   double f0, Position at) {
  const double spacing = 1.0 / mode.period;
  double ps = 0.0;
  std::vector<float> others;
  others.reserve(size_t(mode.symbols) * size_t(mode.tones));
  for (int s = 0; s < mode.symbols; ++s)
    for (int t = 0; t < mode.tones; ++t) {
      const double p = std::norm(sym[size_t(s) * mode.tones + t]);
      if (t == tones[size_t(s)]) ps += p;
      else others.push_back(float(p));
    }
  ps /= mode.symbols;
  std::nth_element(others.begin(), others.begin() + long(others.size() / 2), others.end());
  double pn = others.empty() ? 0.0 : others[others.size() / 2] / std::numbers::ln2;
  {
    const std::vector<cf> wide = baseband(c, mode, f0, kWideLowTones, mode.tones + kWideHighExtra);
    const int offsets[6] = {-6, -5, -4, mode.tones + 3, mode.tones + 4, mode.tones + 5};
    const double frac = Twiddles::frac(at.f);
    std::vector<float> beside;
    beside.reserve(size_t(mode.symbols) * 6);
    for (int o : offsets) {
      cf w[kBasebandSps];
      for (int n = 0; n < kBasebandSps; ++n) {
        const double hann = dsp::hann((n + 0.5) / kBasebandSps);
        w[n] = std::polar(float(hann), float(-2.0 * std::numbers::pi * (o + frac) * n / kBasebandSps));
      }
      for (int s = 0; s < mode.symbols; ++s)
        beside.push_back(float(hann_to_plain_noise(std::norm(symbol_dft(wide, at.n + long(s) * kBasebandSps, w)))));
    }
    std::nth_element(beside.begin(), beside.begin() + long(beside.size() / 2), beside.end());
    const double pn_beside = beside[beside.size() / 2] / std::numbers::ln2;
    if (pn_beside > 0) pn = pn > 0 ? std::min(pn, pn_beside) : pn_beside;
  }
  double snr = kFloorSnr;
  if (pn > 0 && ps > pn) snr = 10.0 * std::log10((ps - pn) / pn) + 10.0 * std::log10(spacing / 2500.0);
  return snr;
}

// Stage 9: the frequency error left by the fine search, in tone spacings, from the phase drift
// from symbol to symbol at the sent tones.
double residual_frequency(const Mode& mode, const std::vector<cf>& sym, const std::vector<uint8_t>& tones) {
  auto sent = [&](int s) { return sym[size_t(s) * mode.tones + tones[size_t(s)]]; };
  cf drift{};
  for (int s = 1; s < mode.symbols; ++s) drift += sent(s) * std::conj(sent(s - 1));
  return std::clamp(std::arg(drift) / (2.0 * std::numbers::pi), -kMaxResidual, kMaxResidual);
}

bool decode_one(const Waterfall* wf, Candidate* cand, int max_iterations, Message* message, Effort effort,
                bool bp_failed = false, bool last_pass = false) {
  const Mode& mode = mode_of(wf->protocol);
  SlotCache& c = cache_of(*wf);
  const double spacing = 1.0 / mode.period;
  const double bb_rate = kBasebandSps / mode.period;
  const double f0 = (wf->min_bin + candidate_bins(*wf, *cand)) * spacing;
  const CandidateSignal sig{mode, twiddles(mode), baseband(c, mode, f0), long(wf->audio.size()) / c.decim};

  Position at = align_on_sync(mode, sig.z, std::lround(candidate_start(*wf, *cand) * bb_rate), sig.tw);
  std::vector<cf> sym(size_t(mode.symbols) * mode.tones);
  uint8_t cw[kN];
  Attempt tried = attempt_at(sig, at, max_iterations, effort, false, sym, cw, bp_failed);
  // The neighbours, while the candidate still looks like a signal.
  const Position peak = at;
  const bool skip_neighbours = tried.hopeless || effort != Effort::Thorough;
  for (int k = 0; k < kNeighbours && !tried.decoded && !skip_neighbours && tried.sync_ratio >= kOsdMinSyncRatio; ++k) {
    const Position next{peak.n + (k == 0 ? -1 : k == 1 ? 1 : 0), peak.f + (k == 2 ? -1 : k == 3 ? 1 : 0)};
    if (next.f < 0 || next.f >= Twiddles::kSteps) continue;
    tried = attempt_at(sig, next, max_iterations, effort, true, sym, cw);
    if (tried.decoded) at = next;
  }
  if (!tried.decoded) return false;

  codeword_payload(cw, mode.protocol, message->payload);
  message->hash = crc14(cw);
  message->fit = tried.fit;
  std::vector<uint8_t> tones = payload_tones(message->payload, mode.protocol);
  const double snr = measure_snr(c, mode, sym, tones, f0, at);
  const double f_exact = f0 + (Twiddles::frac(at.f) + residual_frequency(mode, sym, tones)) * spacing;
  const double t_exact = double(at.n) / bb_rate;
  set_position(*wf, *cand, t_exact, f_exact / spacing - wf->min_bin);
  cand->score = int16_t(std::clamp(std::lround((snr + 27.0) / 0.8), -32768L, 32767L));
  // After the last pass nothing searches the audio again.
  if (last_pass)
    c.unsubtracted.push_back({std::move(tones), t_exact, f_exact});
  else
    subtract(c, mode, tones, t_exact, f_exact);
  return true;
}

// What the search does, pass by pass: belief propagation alone first, pass after pass, so that
// signals under stronger ones are decoded once those are subtracted, without the costly steps on
// them before; then every step on what remains. The fast search leaves out the costly steps (FT8)
// or most of the candidates, the passes after the first and the neighbouring positions (FT4).
struct SearchPlan {
  int per_pass;  // candidates
  int passes;    // per effort, each after the decodes of the previous one were subtracted
  std::vector<Effort> efforts;
};

SearchPlan search_plan(const Mode& mode, SearchDepth depth, int max_candidates) {
  if (depth == SearchDepth::Deep) return {max_candidates, kSearchPasses, {Effort::Quick, Effort::Thorough}};
  if (mode.protocol == Protocol::Ft8) return {max_candidates, kSearchPasses, {Effort::Quick}};
  return {std::min(max_candidates, kFastFt4Candidates), 1, {Effort::AtPeak}};
}

}  // namespace

// Candidate search with successive cancellation: every decode is subtracted from the audio, and
// the search is repeated on what remains, so that signals hidden under stronger ones surface.
// Candidates decoded on the way come first, already refined, with their measured scores; the
// last pass's undecoded candidates fill the rest.
std::vector<Candidate> ftx_find_candidates(const Waterfall* wf, int max_candidates, int min_score, SearchDepth depth) {
  if (!wf || wf->num_steps == 0 || max_candidates <= 0) return {};
  std::vector<Candidate> found(static_cast<size_t>(max_candidates));
  if (wf->audio.empty()) {
    found.resize(size_t(search_candidates(wf, wf->power, wf->num_steps, max_candidates, found.data(), min_score)));
    return found;
  }
  const Mode& mode = mode_of(wf->protocol);
  SlotCache& c = cache_of(*wf);
  subtract_deferred(c, mode);
  c.decoded.resize(c.earlier_decodes);  // the signals an earlier decode took out stay
  c.failed.clear();
  std::vector<Candidate> rest;
  // A candidate that failed is worth another try in a later pass only when a signal decoded
  // after it was subtracted within reach of its band; otherwise it would be demodulated from the
  // same audio again. Failures are kept with the number of decodes made before them, the latest
  // try of a position counting; those of the quick passes spare the thorough ones a second run
  // of belief propagation on them.
  using Failures = std::vector<std::pair<Candidate, size_t>>;
  Failures tried, quick_failed;
  const double reach = subtraction_reach(mode);
  auto unchanged_since = [&](const Failures& failures, const Candidate& cand) {
    for (auto it = failures.rbegin(); it != failures.rend(); ++it) {
      const auto& [t, made] = *it;
      if (!same_position(t, cand)) continue;
      const double f = candidate_bins(*wf, cand);
      for (size_t k = made; k < c.decoded.size(); ++k)
        if (std::abs(candidate_bins(*wf, c.decoded[k].first) - f) < reach) return false;
      return true;
    }
    return false;
  };
  // A candidate wholly within the audio an earlier decode had was tried then, on the same audio.
  auto tried_earlier = [&](const Candidate& cand) {
    if (candidate_start(*wf, cand) + mode.symbols * mode.period > c.earlier_seconds) return false;
    const double f = candidate_bins(*wf, cand);
    for (size_t k = c.earlier_decodes; k < c.decoded.size(); ++k)
      if (std::abs(candidate_bins(*wf, c.decoded[k].first) - f) < reach) return false;
    return true;
  };
  // A candidate on the frequency of a decoded FT8 signal (within a fraction of the tone spacing)
  // lives mostly on what its subtraction left and on its tones: it gets belief propagation
  // only.
  auto costly_steps_for = [&](const Candidate& cand) {
    if (mode.protocol != Protocol::Ft8) return true;
    const double f = candidate_bins(*wf, cand);
    for (const auto& [d, m] : c.decoded)
      if (std::abs(candidate_bins(*wf, d) - f) < kFt8ResidueSpacings) return false;
    return true;
  };
  const SearchPlan plan = search_plan(mode, depth, max_candidates);
  for (const Effort effort : plan.efforts) {
    if (effort == Effort::Thorough) quick_failed = std::move(tried);
    tried.clear();
    for (int pass = 0; pass < plan.passes; ++pass) {
      int steps = wf->num_steps;
      std::vector<float> power = c.decoded.empty() ? wf->power : recompute_spectra(*wf, c.audio, steps);
      const int n = search_candidates(wf, power, steps, plan.per_pass, found.data(), min_score);
      rest.clear();
      const bool last_pass = pass == plan.passes - 1 && effort == plan.efforts.back();
      int fresh = 0;
      for (int i = 0; i < n; ++i) {
        Candidate cand = found[size_t(i)];
        // Leftovers of signals already decoded and subtracted.
        const double t0 = candidate_start(*wf, cand), f0 = candidate_bins(*wf, cand);
        bool known = false;
        for (const auto& [d, m] : c.decoded)
          known |= std::abs(candidate_start(*wf, d) - t0) < 0.5 * mode.period &&
                   std::abs(candidate_bins(*wf, d) - f0) < 0.6;
        if (known) continue;
        if (unchanged_since(tried, cand) || tried_earlier(cand)) {
          rest.push_back(cand);
          continue;
        }
        const Candidate at = cand;
        Message msg;
        if (decode_one(wf, &cand, kSearchIterations, &msg, costly_steps_for(cand) ? effort : Effort::Quick,
                       unchanged_since(quick_failed, cand), last_pass)) {
          c.decoded.emplace_back(cand, msg);
          ++fresh;
        } else {
          rest.push_back(cand);
          tried.emplace_back(at, c.decoded.size());
        }
      }
      if (fresh == 0) break;
    }
  }
  std::vector<Candidate> out;
  out.reserve(c.decoded.size() + rest.size());
  for (const auto& [d, m] : c.decoded) out.push_back(d);
  for (const auto& r : rest) {
    out.push_back(r);
    c.failed.push_back(r);
  }
  return out;
}

// The end of an earlier decode's remainder is left to the later pass: a cut of audio brought to
// the kit's rate differs from the longer audio there.
constexpr double kRemainderMargin = 0.1;  // seconds

void ftx_take_out_known(const Waterfall* wf, const std::vector<KnownSignal>& known, double seconds,
                        std::span<const float> remainder) {
  if (!wf || wf->audio.empty()) return;
  const Mode& mode = mode_of(wf->protocol);
  SlotCache& c = cache_of(*wf);
  const double spacing = 1.0 / mode.period;
  const double bb_rate = kBasebandSps / mode.period;
  // Every position from the untouched slot's spectrum first: taking a signal out changes the
  // audio, and each baseband after that would need the whole slot transformed again.
  struct Place {
    const KnownSignal* signal;
    double start_s, freq_hz;
  };
  std::vector<Place> places;
  places.reserve(known.size());
  for (const KnownSignal& k : known) {
    const std::vector<cf> z = baseband(c, mode, k.freq_hz);
    const Position at = align_on_sync(mode, z, std::lround(k.start_s * bb_rate), twiddles(mode));
    places.push_back({&k, double(at.n) / bb_rate, k.freq_hz + Twiddles::frac(at.f) * spacing});
  }
  c.decoded.resize(c.earlier_decodes);
  const long reuse = std::min(long(remainder.size()), long(c.audio.size())) - std::lround(kRemainderMargin * kRate);
  if (reuse > 0) {
    std::copy_n(remainder.begin(), reuse, c.audio.begin());
    derive_from_audio(c);
  }
  const double reused_s = std::max(0L, reuse) / kRate;
  for (const Place& p : places) {
    // A signal that reaches past the remainder is measured along what is left of it there.
    if (p.start_s + mode.symbols * mode.period > reused_s)
      subtract(c, mode, payload_tones(p.signal->message.payload, mode.protocol), p.start_s, p.freq_hz);
    Candidate cand;
    set_position(*wf, cand, p.start_s, p.freq_hz / spacing - wf->min_bin);
    c.decoded.emplace_back(cand, p.signal->message);
  }
  c.earlier_seconds = seconds;
  c.earlier_decodes = c.decoded.size();
}

std::vector<float> ftx_remainder(const Waterfall* wf) {
  if (!wf) return {};
  if (!wf->cache) return wf->audio;
  subtract_deferred(*wf->cache, mode_of(wf->protocol));
  const std::vector<float>& audio = wf->cache->audio;
  return {audio.begin(), audio.begin() + long(std::min(audio.size(), wf->audio.size()))};
}

bool ftx_decode_candidate(const Waterfall* wf, Candidate* cand, int max_iterations, Message* message) {
  if (!wf || !cand || !message || wf->audio.empty()) return false;
  if (wf->cache) {
    for (const auto& [d, m] : wf->cache->decoded)
      if (same_position(d, *cand)) {
        *cand = d;
        *message = m;
        return true;
      }
    for (const auto& f : wf->cache->failed)
      if (same_position(f, *cand)) return false;
  }
  return decode_one(wf, cand, max_iterations, message, Effort::Thorough);
}

void ftx_message_init(Message* message) { *message = Message{}; }

int ftx_message_decode(const Message* message, const HashInterface* hashes, char* text, MessageOffsets* offsets) {
  if (offsets) *offsets = MessageOffsets{};
  auto r = unpack_text(message->payload, hashes);
  if (!r) {
    if (text) text[0] = '\0';
    return 1;
  }
  if (text) {
    const size_t n = std::min<size_t>(r->size(), 34);
    std::memcpy(text, r->data(), n);
    text[n] = '\0';
  }
  if (offsets) {
    // Word starts: first call, second call, the rest.
    int16_t pos = 0;
    int word = 0;
    for (size_t i = 0; i < r->size() && word < 3; ++i)
      if (i == 0 || ((*r)[i - 1] == ' ' && (*r)[i] != ' ')) {
        offsets->offsets[word++] = pos;
        pos = int16_t(i + 1);
        offsets->offsets[word - 1] = int16_t(i);
      }
  }
  return 0;
}

}  // namespace corvid::ft8::kit
