/*
 * Finds MSK144 frames in complex samples at 12 kHz and turns them into message bits or text. sync
 * sums the masked frames at a range of trial frequencies and reports the best frequency, the
 * summed frame and two candidate start positions. decode_frame_bits expects a frame that already
 * begins at its sync word; it makes soft bits and passes them to bpdecode, which accepts a
 * codeword only when the parity checks and crc13 agree. decode_frame adds the text rendering. The
 * parity tables are built on first use and only read afterwards.
 */
#include "corvid/msk144/frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvid::msk144 {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Half a sine wave over 12 samples, 0 at j = 0 and 1 at j = 6; it weights the samples of one bit
// in decode_frame_bits.
std::array<float, 12> pulse() {
  std::array<float, 12> p{};
  for (int j = 0; j < 12; ++j) p[j] = std::sin(static_cast<float>(j) * kPi / 12.0f);
  return p;
}

// Each bit's three checks, in increasing check order, and its index within each.
struct BitChecks {
  std::array<std::array<uint8_t, 3>, 128> check{};
};

// Inverts parity_checks by walking the checks in rising order, so bit 0 gets {20, 33, 35}. Each
// bit must occur in exactly three checks: a fourth would write past its row.
const BitChecks& bit_checks() {
  static const BitChecks bc = [] {
    BitChecks b;
    std::array<int, 128> fill{};
    const auto& checks = parity_checks();
    for (int c = 0; c < 38; ++c) {
      for (uint8_t v : checks[c]) b.check[v][fill[v]++] = static_cast<uint8_t>(c);
    }
    return b;
  }();
  return bc;
}

float arctanh_approx(float y) {
  const float a = std::abs(y);
  const float s = y < 0 ? -1.0f : 1.0f;
  if (a <= 0.664f) return y / 0.83f;
  if (a <= 0.9217f) return s * (a - 0.4064f) / 0.322f;
  if (a <= 0.9951f) return s * (a - 0.8378f) / 0.0524f;
  if (a <= 0.9998f) return s * (a - 0.9914f) / 0.0012f;
  return s * 7.0f;
}

}  // namespace

// Row c lists the codeword bits whose sum must be even. Rows hold 10 or 11 entries, which fixes
// the width of 11 used for the message arrays in bpdecode.
const std::array<std::vector<uint8_t>, 38>& parity_checks() {
  // Never destroyed: a connection thread may still decode a frame while the program exits.
  static const std::array<std::vector<uint8_t>, 38>& checks = *new const std::array<std::vector<uint8_t>, 38>{{
      {1, 14, 26, 39, 52, 64, 76, 90, 93, 114},
      {2, 5, 27, 40, 53, 65, 77, 91, 93, 119},
      {3, 15, 28, 41, 54, 66, 76, 89, 92, 105, 117},
      {4, 16, 29, 42, 51, 63, 78, 91, 101, 118},
      {5, 17, 30, 43, 55, 67, 79, 88, 94, 107, 124},
      {6, 13, 31, 44, 56, 67, 78, 89, 95, 115, 120},
      {3, 18, 32, 42, 57, 68, 80, 96, 106, 120},
      {1, 19, 29, 38, 53, 69, 79, 97, 106, 127},
      {2, 20, 33, 45, 58, 66, 78, 98, 106, 122},
      {7, 14, 28, 46, 55, 70, 81, 99, 110, 127},
      {8, 21, 33, 43, 51, 71, 82, 100, 102, 125},
      {9, 16, 25, 47, 59, 72, 83, 90, 109, 120},
      {6, 22, 34, 37, 54, 72, 81, 100, 108, 119},
      {10, 18, 35, 48, 52, 69, 84, 101, 103, 125},
      {9, 19, 36, 45, 57, 70, 84, 104, 108, 121},
      {4, 22, 36, 46, 56, 73, 85, 92, 109, 124},
      {11, 12, 26, 40, 60, 67, 86, 96, 108, 112},
      {10, 15, 37, 44, 57, 71, 77, 98, 107, 114},
      {3, 21, 30, 40, 59, 73, 81, 104, 111, 114},
      {11, 23, 31, 38, 61, 62, 87, 98, 101, 117},
      {0, 18, 24, 44, 61, 74, 76, 99, 111, 118},
      {5, 24, 32, 49, 58, 70, 82, 97, 116, 117},
      {9, 15, 38, 50, 52, 65, 82, 94, 110, 123},
      {8, 23, 34, 41, 58, 75, 88, 93, 113, 121},
      {6, 16, 36, 49, 53, 74, 87, 110, 113, 122},
      {10, 24, 34, 47, 60, 64, 87, 104, 115, 124},
      {8, 20, 31, 48, 54, 68, 83, 85, 94, 112, 118},
      {1, 17, 27, 46, 62, 72, 86, 95, 105, 125},
      {11, 25, 30, 48, 63, 71, 80, 99, 105, 119},
      {12, 14, 27, 47, 50, 75, 84, 92, 102, 122},
      {7, 19, 35, 43, 56, 74, 77, 90, 112, 116},
      {4, 20, 28, 39, 50, 69, 80, 95, 116, 121},
      {7, 25, 33, 39, 61, 73, 79, 91, 115, 126},
      {0, 12, 13, 35, 41, 63, 65, 83, 100, 107},
      {13, 21, 26, 49, 62, 68, 88, 103, 109, 127},
      {0, 17, 29, 45, 59, 64, 89, 96, 113, 126},
      {2, 22, 32, 51, 55, 75, 86, 103, 111, 123},
      {23, 37, 42, 60, 66, 85, 97, 102, 123, 126}  }};
  return checks;
}

// Builds the 42-sample waveform of the 8-bit sync word. The imaginary part runs half a pulse (6
// samples) ahead of the real one, so sample 0 is (0, -1): the real pulse is starting while the
// imaginary one is at its peak.
SyncRef sync_reference() {
  SyncRef ref{};
  constexpr std::array<float, 4> a = {1, 1, -1, -1};
  constexpr std::array<float, 4> b = {-1, 1, -1, 1};
  for (int k = 0; k < 42; ++k) {
    const float re = std::sin(static_cast<float>(k % 12) * kPi / 12.0f) * a[k / 12];
    const float im = std::sin(static_cast<float>((k + 6) % 12) * kPi / 12.0f) * b[(k + 6) / 12];
    ref[k] = Cf(re, im);
  }
  return ref;
}

// Takes the strongest bin in first..last, the lowest one on a tie, and refines it from its
// neighbours. z must therefore also be valid at first - 1 and last + 1.
PingPeak short_ping_peak(std::span<const float> p, std::span<const Cf> z, int first, int last) {
  PingPeak out;
  int a = first;
  float sum = 0;
  for (int k = first; k <= last; ++k) {
    if (p[k] > p[a]) a = k;
    sum += p[k];
  }
  const Cf c = 2.0f * z[a] - z[a - 1] - z[a + 1];
  const float c2 = std::norm(c);
  float delta = 0;
  // Fraction of a bin towards the stronger neighbour: values 0, 2, 1 around the peak give c = 3
  // and delta = 3 / 9 = 0.33. The c2 test avoids dividing by zero.
  if (c2 > 0) delta = -((z[a - 1] - z[a + 1]) * std::conj(c)).real() / c2;
  out.bin = a;
  out.offset = std::clamp(delta, -1.0f, 1.0f);
  out.power = p[a];
  // Peak against the power of the other bins, averaged over the full bin count; the 0.01 keeps the
  // ratio finite when those bins are empty.
  out.ratio = p[a] / ((sum - p[a]) / static_cast<float>(last - first + 1) + 0.01f);
  return out;
}

// Searches centre ± tolerance in steps of step: 8 and 2 give nstep = 4 and nine trial frequencies.
// Returns nothing when no frame is selected, when samples is shorter than frames whole frames, or
// when the best correlation is too weak.
std::optional<Sync> sync(std::span<const Cf> samples, std::size_t frames,
                         std::span<const uint8_t> mask, const SyncRef& reference, float tolerance,
                         float step, float centre) {
  std::size_t selected = 0;
  for (std::size_t i = 0; i < frames && i < mask.size(); ++i) selected += mask[i] != 0;
  if (selected == 0 || samples.size() < frames * kFrameLen) return std::nullopt;
  const long nstep = std::lround(tolerance / step);
  float best_quality = -1.0f;
  Sync best;
  std::array<float, kFrameLen> best_x{};
  std::array<Cf, kFrameLen> f{};
  std::array<float, kFrameLen> x{};
  // Uncorrelated noise summed over n frames grows as sqrt(n), so this scaling lets one quality
  // threshold serve any number of selected frames.
  const float norm = 48.0f * std::sqrt(static_cast<float>(selected));
  std::array<float, kFrameLen + 42> g_re{};
  std::array<float, kFrameLen + 42> g_im{};
  std::array<float, 42> ref_re{};
  std::array<float, 42> ref_im{};
  for (int t = 0; t < 42; ++t) {
    ref_re[t] = reference[t].real();
    ref_im[t] = reference[t].imag();
  }
  for (long i = -nstep; i <= nstep; ++i) {
    const float ferr = step * static_cast<float>(i);
    const double cycles = static_cast<double>(centre + ferr) / 12000.0;
    const std::complex<double> w = std::polar(1.0, -2.0 * std::numbers::pi * cycles);
    std::complex<double> ph = w;  // sample k is mixed with the phase of k + 1
    f.fill(Cf());
    for (std::size_t fr = 0; fr < frames; ++fr) {
      const bool use = fr < mask.size() && mask[fr] != 0;
      for (int k = 0; k < kFrameLen; ++k) {
        if (use) f[k] += samples[fr * kFrameLen + k] * Cf(ph);
        // The phase advances through unselected frames too; otherwise the frames after a gap would
        // be added out of phase with those before it.
        ph *= w;
      }
    }
    // Both sync words at once: g[k] = F[k] + F[k + 336], extended cyclically past the frame end
    // so that the 42-tap correlation needs no index wrapping.
    for (int k = 0; k < kFrameLen + 42; ++k) {
      // Bits are 6 samples apart and the second sync word starts at bit 56, hence 56 * 6 = 336.
      const Cf v = f[k % kFrameLen] + f[(k + 336) % kFrameLen];
      g_re[k] = v.real();
      g_im[k] = v.imag();
    }
    float xmax = 0;
    for (int k = 0; k < kFrameLen; ++k) {
      float re = 0;
      float im = 0;
      for (int t = 0; t < 42; ++t) {
        // (g) * conj(ref), written out to keep the loop free of complex NaN handling.
        re += g_re[k + t] * ref_re[t] + g_im[k + t] * ref_im[t];
        im += g_im[k + t] * ref_re[t] - g_re[k + t] * ref_im[t];
      }
      x[k] = std::abs(Cf(re, im));
      xmax = std::max(xmax, x[k]);
    }
    const float quality = xmax / norm;
    if (quality > best_quality) {
      best_quality = quality;
      // The summed frame is kept mixed down but not rotated; peaks tell where in it a sync word
      // may begin.
      best.frame = f;
      best.freq = centre + ferr;
      best_x = x;
    }
  }
  if (best_quality < 1.3f) return std::nullopt;
  auto argmax = [&] {
    return static_cast<std::size_t>(std::max_element(best_x.begin(), best_x.end()) - best_x.begin());
  };
  best.peaks[0] = argmax();
  const long p0 = static_cast<long>(best.peaks[0]);
  // Blanks the peak and 7 samples either side, cut off at the frame ends, so the second peak is a
  // different alignment and not the shoulder of the first. A peak at 3 clears 0..10.
  for (long k = std::max(p0 - 7, 0L); k <= std::min(p0 + 7, static_cast<long>(kFrameLen) - 1); ++k) {
    best_x[k] = 0;
  }
  best.peaks[1] = argmax();
  return best;
}

// Works from sample 0 as the start of the sync word, and returns nothing as soon as one of its
// tests fails: length, sync errors, decoding, error count or message type.
std::optional<FramePayload> decode_frame_bits(std::span<const Cf> frame_in,
                                              const SyncRef& reference) {
  if (frame_in.size() < static_cast<std::size_t>(kFrameLen)) return std::nullopt;
  std::array<Cf, kFrameLen> c{};
  std::copy_n(frame_in.begin(), kFrameLen, c.begin());
  Cf cc;
  // Both sync words contribute to one phase estimate. Rotating by its negative puts the odd bits
  // on the real axis and the even bits on the imaginary axis, where the loop below reads them.
  for (int t = 0; t < 42; ++t) cc += (c[t] + c[336 + t]) * std::conj(reference[t]);
  const float phi = std::atan2(cc.imag(), cc.real());
  const Cf rot = std::polar(1.0f, -phi);
  for (auto& v : c) v *= rot;
  static const auto p = pulse();
  std::array<float, 144> s{};
  for (int m = 0; m < 72; ++m) {
    float q = 0;
    float i = 0;
    for (int j = 0; j < 12; ++j) {
      // The even bit's pulse starts 6 samples before the odd one's: for m = 1 they cover samples
      // 6..17 and 12..23. For m = 0 the index wraps to the frame's last 6 samples, as frames are
      // treated as cyclic.
      q += c[(12 * m - 6 + j + kFrameLen) % kFrameLen].imag() * p[j];
      i += c[12 * m + j].real() * p[j];
    }
    s[2 * m] = q;
    s[2 * m + 1] = i;
  }
  int wrong = 0;
  for (int k = 0; k < 8; ++k) {
    wrong += (s[k] >= 0 ? 1 : 0) != kSyncWord[k];
    wrong += (s[56 + k] >= 0 ? 1 : 0) != kSyncWord[k];
  }
  // At most 4 of the 16 sync bits may be wrong, which drops most false alignments before the
  // costlier decoding.
  if (wrong > 4) return std::nullopt;
  float sum = 0;
  float sum2 = 0;
  for (float v : s) {
    sum += v;
    sum2 += v * v;
  }
  const float mu = sum / 144.0f;
  // The floor keeps the divisions below finite when the soft bits are all equal.
  const float sigma = std::sqrt(std::max(sum2 / 144.0f - mu * mu, 1e-9f));
  std::array<float, 128> llr{};
  // Skips the sync words at bits 0..7 and 56..63, leaving 48 + 80 = 128 code bits. A value one
  // sigma above zero becomes 2 / 0.36 = 5.56; positive means 1.
  for (int k = 0; k < 48; ++k) llr[k] = 2.0f * (s[8 + k] / sigma) / 0.36f;
  for (int k = 0; k < 80; ++k) llr[48 + k] = 2.0f * (s[64 + k] / sigma) / 0.36f;
  const auto decoded = bpdecode(llr, 10);
  // A codeword that overrides more than 17 received signs is refused even though its CRC matched.
  if (!decoded || decoded->second > 17) return std::nullopt;
  const auto& bits = decoded->first;
  // Type fields are read most significant bit first, so 1, 0, 0 is 4. What passes is i3 of 1, 2, 4
  // or 5, or i3 = 0 with n3 of 0, 2 or 5.
  const int i3 = bits[74] * 4 + bits[75] * 2 + bits[76];
  const int n3 = bits[71] * 4 + bits[72] * 2 + bits[73];
  if (i3 == 3 || i3 > 5) return std::nullopt;
  if (i3 == 0 && (n3 == 1 || n3 == 3 || n3 == 4 || n3 > 5)) return std::nullopt;
  FramePayload out;
  std::copy_n(bits.begin(), 77, out.bits.begin());
  out.hard_errors = decoded->second;
  return out;
}

// Returns the text with outer whitespace trimmed, plus the hard error count. Text that is only
// whitespace counts as no decode.
std::optional<std::pair<std::string, int>> decode_frame(std::span<const Cf> frame,
                                                        const SyncRef& reference) {
  const auto payload = decode_frame_bits(frame, reference);
  if (!payload) return std::nullopt;
  auto text = render_message(payload->bits);
  if (!text) return std::nullopt;
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(" \t\r\n");
  return std::make_pair(text->substr(first, last - first + 1), payload->hard_errors);
}

// Belief propagation over the 128 code bits, positive llr meaning 1. Returns 77 message and 13 CRC
// bits with the number of received signs overridden. The first pass tests the raw input, as tov is
// still zero, so max_iterations = 10 allows 11 tests.
std::optional<std::pair<std::array<uint8_t, 90>, int>> bpdecode(std::span<const float> llr,
                                                                int max_iterations) {
  if (llr.size() < 128) return std::nullopt;
  const auto& checks = parity_checks();
  const auto& bc = bit_checks();
  // toc/t per check and position within the check; tov per bit and its three checks.
  std::array<std::array<float, 11>, 38> toc{};
  std::array<std::array<float, 11>, 38> t{};
  std::array<std::array<float, 3>, 128> tov{};
  for (int c = 0; c < 38; ++c) {
    for (std::size_t i = 0; i < checks[c].size(); ++i) toc[c][i] = llr[checks[c][i]];
  }
  std::array<float, 128> zn{};
  std::array<uint8_t, 128> cw{};
  int previous = 0;
  int counter = 0;
  for (int iter = 0; iter <= max_iterations; ++iter) {
    for (int v = 0; v < 128; ++v) {
      zn[v] = llr[v] + tov[v][0] + tov[v][1] + tov[v][2];
      cw[v] = zn[v] > 0 ? 1 : 0;
    }
    int ncheck = 0;
    for (int c = 0; c < 38; ++c) {
      int ones = 0;
      for (uint8_t v : checks[c]) ones += cw[v];
      ncheck += ones & 1;
    }
    if (ncheck == 0) {
      uint16_t got = 0;
      for (int k = 77; k < 90; ++k) got = static_cast<uint16_t>((got << 1) | cw[k]);
      // Satisfied parity alone is not enough: on a CRC mismatch the iterations carry on.
      if (crc13(std::span<const uint8_t>(cw.data(), 77)) == got) {
        std::array<uint8_t, 90> bits{};
        std::copy_n(cw.begin(), 90, bits.begin());
        int errors = 0;
        // Counts bits whose final value contradicts the input: a decided 1 with llr -0.8 gives a
        // negative product and adds one.
        for (int v = 0; v < 128; ++v) errors += (2.0f * cw[v] - 1.0f) * llr[v] < 0;
        return std::make_pair(bits, errors);
      }
    }
    if (iter > 0) {
      if (ncheck < previous) {
        counter = 0;
      } else {
        ++counter;
      }
      // Gives up when over 10 checks still fail and their number has not dropped for three
      // iterations running. With the last drop at iteration 2, this first triggers at iteration 5.
      if (iter >= 5 && ncheck > 10 && counter >= 3) return std::nullopt;
    }
    previous = ncheck;
    for (int c = 0; c < 38; ++c) {
      for (std::size_t i = 0; i < checks[c].size(); ++i) {
        const int v = checks[c][i];
        int slot = 0;
        while (bc.check[v][slot] != c) ++slot;
        // Takes out what this check told the bit last time, so a check never hears its own opinion
        // back.
        toc[c][i] = zn[v] - tov[v][slot];
        // The minus sign turns "positive means 1" into the form where a product of tanh values
        // gives the parity; -x below turns it back.
        t[c][i] = std::tanh(-toc[c][i] / 2.0f);
      }
    }
    // Runs only after all of t is filled, so every update uses messages from the same iteration.
    for (int v = 0; v < 128; ++v) {
      for (int slot = 0; slot < 3; ++slot) {
        const int c = bc.check[v][slot];
        float x = 1.0f;
        for (std::size_t i = 0; i < checks[c].size(); ++i) {
          if (checks[c][i] != v) x *= t[c][i];
        }
        // The bit itself is left out of the product. Because arctanh_approx stops at 7, one check
        // can move a bit by at most 14.
        tov[v][slot] = 2.0f * arctanh_approx(-x);
      }
    }
  }
  return std::nullopt;
}

// 13-bit CRC over 77 message bits followed by six zero bits, hence 83 steps. Bits missing from a
// short input count as 0, and those past the 77th are ignored.
uint16_t crc13(std::span<const uint8_t> bits) {
  uint32_t r = 0;
  for (int i = 0; i <= 82; ++i) {
    if (i % 8 == 0) {
      uint32_t byte = 0;
      for (int b = 0; b < 8; ++b) {
        const int k = i + b;
        byte = (byte << 1) | (k < 77 && k < static_cast<int>(bits.size()) ? (bits[k] & 1U) : 0U);
      }
      // Shifting by 5 lines the byte's top bit up with bit 12, the one tested before each shift.
      r ^= byte << 5;
    }
    r = ((r & 0x1000U) ? ((r << 1) ^ 0x15D7U) : (r << 1)) & 0x1FFFU;
  }
  return static_cast<uint16_t>(r & 0x1FFFU);
}

}  // namespace corvid::msk144
