#include "corvid/msk144/rtd.hpp"

#include "corvid/dsp/fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvid::msk144 {
namespace {

constexpr int kRate = 12000;
constexpr std::size_t kBlock = 7168;
constexpr std::size_t kHop = 3584;
constexpr int kFft = 8192;
constexpr int kSpan = 6912;  // eight frames
constexpr float kBinHz = 12000.0f / 1024.0f;
// The band the analytic signal keeps, 1500 +- 1100 Hz; input at other rates is brought to kRate
// with it flat.
constexpr double kPassbandHz = 2600.0;

constexpr std::array<std::array<uint8_t, 3>, 6> kPingMasks = {
    {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}}};
constexpr std::array<std::array<uint8_t, 8>, 4> kAvgMasks = {{{1, 1, 1, 1, 0, 0, 0, 0},
                                                              {0, 0, 1, 1, 1, 1, 0, 0},
                                                              {1, 1, 1, 1, 1, 0, 0, 0},
                                                              {1, 1, 1, 1, 1, 1, 1, 0}}};
constexpr std::array<float, 4> kAvgOffset = {2.0f, 4.5f, 2.5f, 3.5f};

long nearest(float v) { return std::lround(v); }

// Tries both sync peaks and their neighbours as the frame start.
std::optional<std::pair<std::string, int>> decode_sync(const Sync& s, const SyncRef& ref) {
  std::array<Cf, kFrameLen> ct{};
  for (std::size_t peak : s.peaks) {
    const std::size_t starts[3] = {peak, peak > 0 ? peak - 1 : 0,
                                   std::min<std::size_t>(peak + 1, kFrameLen - 1)};
    for (std::size_t start : starts) {
      for (int k = 0; k < kFrameLen; ++k) ct[k] = s.frame[(k + start) % kFrameLen];
      if (auto d = decode_frame(ct, ref)) return d;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Rtd, std::string> Rtd::create(uint32_t sample_rate, float centre_hz, float tolerance_hz) {
  if (auto usable = kSampleRates.check(sample_rate, "MSK144 decoding"); !usable) return std::unexpected(usable.error());
  return Rtd(sample_rate, centre_hz, tolerance_hz);
}

Rtd::Rtd(uint32_t sample_rate, float centre_hz, float tolerance_hz)
    : reference_(sync_reference()),
      rate_(std::max<uint32_t>(sample_rate, 1)),
      usable_rate_(kSampleRates.contains(sample_rate)),
      to_12k_(rate_, kRate, kPassbandHz),
      centre_(centre_hz),
      tolerance_(tolerance_hz) {
  input_.reserve(14336);
  analytic_.reserve(kFft);
  band_.resize(kFft / 2 + 1);
  for (int k = 0; k <= kFft / 2; ++k) {
    const float d = std::abs(1.46484375f * static_cast<float>(k) - 1500.0f);
    if (d <= 900.0f) {
      band_[k] = 1.0f;
    } else if (d <= 1100.0f) {
      band_[k] = (1.0f + std::cos(std::numbers::pi_v<float> * (d - 900.0f) / 200.0f)) / 2.0f;
    } else {
      band_[k] = 0.0f;
    }
  }
}

std::vector<MskDecode> Rtd::push(std::span<const float> x) {
  std::vector<MskDecode> out;
  if (!usable_rate_) return out;
  if (rate_ == kRate) {
    input_.insert(input_.end(), x.begin(), x.end());
  } else {
    to_12k_.process(x, input_);
  }
  while (input_.size() >= kBlock) {
    analyse_block(out);
    input_.erase(input_.begin(), input_.begin() + kHop);
    consumed_ += kHop;
  }
  return out;
}

void Rtd::analyse_block(std::vector<MskDecode>& out) {
  const double block_time = static_cast<double>(consumed_) / kRate;
  float sum2 = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum2 += input_[i] * input_[i];
  const float rms = std::sqrt(sum2 / static_cast<float>(kBlock));
  if (rms < 1e-5f) return;

  analytic_.assign(kFft, Cf());
  const float scale = 1.0f / rms / 4096.0f;
  for (std::size_t i = 0; i < kBlock; ++i) analytic_[i] = Cf(input_[i] * scale, 0.0f);
  dsp::fft(analytic_);
  for (int k = 0; k <= kFft / 2; ++k) analytic_[k] *= band_[k];
  analytic_[0] *= 0.5f;
  for (int k = kFft / 2 + 1; k < kFft; ++k) analytic_[k] = Cf();
  for (auto& v : analytic_) v = std::conj(v);
  dsp::fft(analytic_);
  for (auto& v : analytic_) v = std::conj(v);
  const std::span<const Cf> c(analytic_.data(), kSpan);

  std::array<float, 8> pow{};
  float pmax = -99.0f;
  float psum = 0;
  for (int i = 0; i < 8; ++i) {
    float s = 0;
    for (int k = 0; k < kFrameLen; ++k) s += std::norm(c[i * kFrameLen + k]);
    pow[i] = rms * rms * s;
    pmax = std::max(pmax, pow[i]);
    psum += pow[i];
  }
  const float pavg = 0.125f * psum;

  // Short pings: squaring the MSK signal leaves lines at twice each tone.
  const float high_line = 2.0f * (centre_ + 500.0f);
  const float low_line = 2.0f * (centre_ - 500.0f);
  auto range = [&](float line) {
    const int a = static_cast<int>(std::clamp(nearest((line - 2.0f * tolerance_) / kBinHz), 1L, 1022L));
    const int b = static_cast<int>(std::clamp(nearest((line + 2.0f * tolerance_) / kBinHz), 1L, 1022L));
    return std::pair{a, b};
  };
  const auto [h0, h1] = range(high_line);
  const auto [l0, l1] = range(low_line);
  std::array<float, 12> taper{};
  for (int i = 0; i < 12; ++i) {
    taper[i] = (1.0f - std::cos(static_cast<float>(i) * std::numbers::pi_v<float> / 12.0f)) / 2.0f;
  }
  std::array<float, 28> detmet{};
  std::array<float, 28> detmet2{};
  std::array<float, 28> ferr{};
  std::vector<Cf> z(1024);
  std::vector<float> p(1024);
  for (int j = 0; j < 28; ++j) {
    const int s = 216 * j;
    std::fill(z.begin(), z.end(), Cf());
    for (int k = 0; k < kFrameLen; ++k) z[k] = c[s + k] * c[s + k];
    for (int i = 0; i < 12; ++i) {
      z[i] *= taper[i];
      z[kFrameLen - 12 + i] *= taper[11 - i];
    }
    dsp::fft(z);
    for (int k = 0; k < 1024; ++k) p[k] = std::norm(z[k]);
    const auto hi = short_ping_peak(p, z, h0, h1);
    const auto lo = short_ping_peak(p, z, l0, l1);
    detmet[j] = std::max(hi.power, lo.power);
    detmet2[j] = std::max(hi.ratio, lo.ratio);
    const auto& use = hi.power >= lo.power ? hi : lo;
    const float line = hi.power >= lo.power ? high_line : low_line;
    ferr[j] = 0.5f * kBinHz * (static_cast<float>(use.bin) + use.offset - line / kBinHz);
  }
  {
    auto sorted = detmet;
    std::sort(sorted.begin(), sorted.end());
    const float floor = std::max(sorted[6], 1e-12f);
    for (auto& v : detmet) v /= floor;
  }

  struct Candidate {
    int pos;
    float ferr;
  };
  std::vector<Candidate> cands;
  // The first pass stops at five candidates, the second after `limit` picks.
  auto pick = [&](std::array<float, 28>& met, float threshold, std::size_t limit, bool by_picks) {
    std::size_t picks = 0;
    while (by_picks ? picks < limit : cands.size() < limit) {
      const auto j = static_cast<int>(std::max_element(met.begin(), met.end()) - met.begin());
      if (met[j] < threshold) break;
      ++picks;
      if (std::abs(ferr[j]) <= tolerance_) cands.push_back({216 * j + 1, ferr[j]});
      met[j] = 0;
    }
  };
  pick(detmet, 3.0f, 5, false);
  if (cands.size() < 3) pick(detmet2, 12.0f, 5 - cands.size(), true);

  for (const auto& cand : cands) {
    int w0 = cand.pos - kFrameLen;
    if (cand.pos < kFrameLen) {
      w0 = 0;
    } else if (cand.pos + 1728 > kSpan) {
      w0 = 4320;
    }
    const auto window = c.subspan(static_cast<std::size_t>(w0), 3 * kFrameLen);
    for (const auto& mask : kPingMasks) {
      const auto s = sync(window, 3, mask, reference_, 8.0f, 2.0f, centre_ + cand.ferr);
      if (!s) continue;
      if (auto d = decode_sync(*s, reference_)) {
        const auto frames = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
        const float t_dec = static_cast<float>(block_time) +
                            static_cast<float>(cand.pos + 432) / static_cast<float>(kRate);
        emit(out, std::move(d->first), frames, t_dec, s->freq, pmax, block_time);
        return;
      }
    }
  }
  if (deep_) {
    for (std::size_t n = 0; n < kAvgMasks.size(); ++n) {
      const auto& mask = kAvgMasks[n];
      const auto navg = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
      const auto s = sync(c, 8, mask, reference_, tolerance_, 10.0f / static_cast<float>(navg),
                          centre_);
      if (!s) continue;
      if (auto d = decode_sync(*s, reference_)) {
        const float t_dec = static_cast<float>(block_time) + kAvgOffset[n] * 0.072f;
        emit(out, std::move(d->first), navg, t_dec, s->freq, pmax, block_time);
        return;
      }
    }
  }
  if (noise_power_ >= 0 && noise_power_ < pavg) {
    noise_power_ = 0.9f * noise_power_ + 0.1f * pavg;
  } else {
    noise_power_ = pavg;
  }
}

void Rtd::emit(std::vector<MskDecode>& out, std::string text, std::size_t frames, float t_dec,
               float freq, float pmax, double block_time) {
  int32_t snr = 0;
  if (noise_power_ > 0 && noise_power_ < pmax) {
    snr = static_cast<int32_t>(
        std::clamp(std::lround(10.0f * std::log10(pmax / noise_power_ - 1.0f)), -8L, 24L));
  }
  if (last_message_ && *last_message_ == text && last_snr_ >= snr &&
      block_time - last_time_ < 10.0) {
    return;
  }
  last_message_ = text;
  last_snr_ = snr;
  last_time_ = block_time;
  MskDecode d;
  d.text = std::move(text);
  d.frames = frames;
  d.snr = snr;
  d.t = std::fmod(std::fmod(t_dec, 60.0f) + 60.0f, 60.0f);
  d.freq = freq;
  out.push_back(std::move(d));
}

}  // namespace corvid::msk144
