#include "subtract.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

namespace corvid::wspr::detail {
namespace {

// Half the stretch over which amplitude and phase are measured: long enough that the noise in the
// measurement is 1/257 of the noise it is taken from, short enough that a frequency 0.1 Hz off
// turns the phase by only a few hundredths of a cycle within it.
constexpr long kHalfWindow = 256;

std::complex<double> phasor(double cycles) {
  return std::polar(1.0, 2.0 * std::numbers::pi * (cycles - std::floor(cycles)));
}

// Steps of the frequency refinement: 0.25 Hz out to 1.5 Hz either side, then 0.05 Hz.
constexpr double kCoarseStepHz = 0.25;
constexpr int kCoarseSteps = 6;
constexpr double kFineStepHz = 0.05;
constexpr int kFineSteps = 4;

}  // namespace

namespace {

// Four floats at a time (GCC's vector extension; the compiler does not vectorise these sums by
// itself at -O2).
using F4 = float __attribute__((vector_size(16)));
constexpr int kLanes = 4;

// Each symbol of the baseband with its known tone and the drift taken out, real and imaginary
// parts apart: what is left is the signal at the trial frequency alone, so the power of the known
// tones at any trial frequency is one short dot product per symbol.
struct Derotated {
  std::array<std::array<F4, kSymbolLen / kLanes>, 162> re{};
  std::array<std::array<F4, kSymbolLen / kLanes>, 162> im{};
};

void derotate(const std::vector<Cf>& z, int lag, double r, const std::array<uint8_t, 162>& tones,
              Derotated& out) {
  const long n_total = static_cast<long>(z.size());
  for (int m = 0; m < 162; ++m) {
    const long s0 = static_cast<long>(lag) + static_cast<long>(m) * kSymbolLen;
    const long a = std::max(s0, 0L);
    const long b = std::min(s0 + kSymbolLen, n_total);
    auto* re = reinterpret_cast<float*>(out.re[m].data());
    auto* im = reinterpret_cast<float*>(out.im[m].data());
    std::fill(re, re + kSymbolLen, 0.0f);
    std::fill(im, im + kSymbolLen, 0.0f);
    if (b <= a) continue;
    const double fm = r * (m / kBaud) + (tones[m] - 1.5) * kBaud;
    const std::complex<double> w = phasor(-fm / kBaseRate);
    // Plain real arithmetic: std::complex products carry NaN checks.
    double pr = 1.0, pi = 0.0;
    for (long n = a; n < b; ++n) {
      const double zr = z[n].real();
      const double zi = z[n].imag();
      re[n - a] = static_cast<float>(zr * pr - zi * pi);
      im[n - a] = static_cast<float>(zr * pi + zi * pr);
      const double nr = pr * w.real() - pi * w.imag();
      pi = pr * w.imag() + pi * w.real();
      pr = nr;
    }
  }
}

// Power of the known tones over the message with the signal at `g` Hz.
double tone_energy(const Derotated& d, double g) {
  std::array<F4, kSymbolLen / kLanes> er{};
  std::array<F4, kSymbolLen / kLanes> ei{};
  for (int k = 0; k < kSymbolLen; ++k) {
    const std::complex<double> e = phasor(-g * k / kBaseRate);
    er[k / kLanes][k % kLanes] = static_cast<float>(e.real());
    ei[k / kLanes][k % kLanes] = static_cast<float>(e.imag());
  }
  double energy = 0;
  for (int m = 0; m < 162; ++m) {
    F4 ar{};
    F4 ai{};
    for (size_t j = 0; j < er.size(); ++j) {
      ar += d.re[m][j] * er[j] - d.im[m][j] * ei[j];
      ai += d.re[m][j] * ei[j] + d.im[m][j] * er[j];
    }
    const double sr = double(ar[0]) + ar[1] + ar[2] + ar[3];
    const double si = double(ai[0]) + ai[1] + ai[2] + ai[3];
    energy += sr * sr + si * si;
  }
  return energy;
}

}  // namespace

double refine_frequency(const std::vector<Cf>& z, int lag, double f, double r,
                        const std::array<uint8_t, 162>& tones) {
  const auto d = std::make_unique<Derotated>();  // 330 kB: too large for a thread's stack
  derotate(z, lag, r, tones, *d);
  // Coarse steps over the whole range, then fine ones around the best.
  double best_f = f;
  double best = -1;
  auto scan = [&](double centre, double step, int steps) {
    for (int i = -steps; i <= steps; ++i) {
      const double g = centre + i * step;
      const double e = tone_energy(*d, g);
      if (e > best) {
        best = e;
        best_f = g;
      }
    }
  };
  scan(f, kCoarseStepHz, kCoarseSteps);
  scan(best_f, kFineStepHz, kFineSteps);
  return best_f;
}

void subtract_signal(std::vector<Cf>& z, int lag, double f, double r,
                     const std::array<uint8_t, 162>& tones) {
  const long n_total = static_cast<long>(z.size());
  const long start = lag;
  const long lo = std::max(start, 0L);
  const long hi = std::min(start + 162L * kSymbolLen, n_total);
  if (hi <= lo) return;
  // The transmitter's waveform, continuous in phase from symbol to symbol.
  std::vector<std::complex<double>> ref(static_cast<size_t>(hi - lo));
  double cycles = 0;
  for (int m = 0; m < 162; ++m) {
    const double fm = f + r * (m / kBaud) + (tones[m] - 1.5) * kBaud;
    const double step = fm / kBaseRate;
    const long s0 = start + static_cast<long>(m) * kSymbolLen;
    if (s0 + kSymbolLen > lo && s0 < hi) {
      std::complex<double> ph = phasor(cycles);
      const std::complex<double> w = phasor(step);
      for (long k = 0; k < kSymbolLen; ++k) {
        const long n = s0 + k;
        if (n >= lo && n < hi) ref[static_cast<size_t>(n - lo)] = ph;
        ph *= w;
      }
    }
    cycles += step * kSymbolLen;
    cycles -= std::floor(cycles);
  }
  // Running sums of the signal against the waveform: their mean over a window is the complex
  // amplitude there.
  const size_t len = ref.size();
  std::vector<std::complex<double>> sum(len + 1);
  for (size_t i = 0; i < len; ++i) {
    sum[i + 1] = sum[i] + std::complex<double>(z[lo + static_cast<long>(i)]) * std::conj(ref[i]);
  }
  for (size_t i = 0; i < len; ++i) {
    const auto a = static_cast<size_t>(std::max<long>(static_cast<long>(i) - kHalfWindow, 0));
    const size_t b = std::min(i + static_cast<size_t>(kHalfWindow) + 1, len);
    const std::complex<double> amp = (sum[b] - sum[a]) / static_cast<double>(b - a);
    z[lo + static_cast<long>(i)] -= Cf(amp * ref[i]);
  }
}

}  // namespace corvid::wspr::detail
