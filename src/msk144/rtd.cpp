#include "corvid/msk144/rtd.hpp"

#include "corvid/dsp/fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvid::msk144 {
namespace {

// MSK144 at its own rate: 864-sample (72 ms) frames, tones 500 Hz either side of the centre.
constexpr int kRate = 12000;
constexpr float kFrameS = 0.072f;
constexpr float kToneOffsetHz = 500.0f;

// Blocks of 0.6 s every 0.3 s; the analytic signal of a block covers its first eight frames.
constexpr std::size_t kBlock = 7168;
constexpr std::size_t kHop = 3584;
constexpr int kFft = 8192;
constexpr int kSpanFrames = 8;
constexpr int kSpan = kSpanFrames * kFrameLen;
constexpr float kSilentRms = 1e-5f;       // a block this quiet holds no signal (a gap in the stream)
constexpr float kAnalyticScale = 4096.0f;  // keeps the unscaled transforms' values moderate

// The band the analytic signal keeps: flat within 900 Hz of 1500 Hz, a raised-cosine edge out
// to 1100 Hz. Input at other rates is brought to kRate with all of it flat.
constexpr float kBandCentreHz = 1500.0f, kBandFlatHz = 900.0f, kBandEdgeHz = 1100.0f;
constexpr float kFftBinHz = 12000.0f / 8192.0f;
constexpr double kPassbandHz = 2600.0;

// Short pings. Squaring the MSK signal leaves lines at twice each tone; they are looked for in
// 1024-point spectra of one frame, tapered over 12 samples at each end, every quarter frame.
constexpr int kLineFft = 1024;
constexpr float kLineBinHz = 12000.0f / 1024.0f;
constexpr long kLowestLineBin = 1, kHighestLineBin = 1022;
constexpr int kTaper = 12;
constexpr int kPingStep = kFrameLen / 4;
constexpr int kPingPositions = 28;
// A position's line power is measured against the block's noise level, the 7th lowest of the 28.
constexpr std::size_t kNoiseRank = 6;
constexpr float kPingPowerRatio = 3.0f;  // times the noise level
constexpr float kPingLineRatio = 12.0f;  // the line over the spectrum around it
constexpr std::size_t kMostCandidates = 5;
constexpr std::size_t kEnoughCandidates = 3;  // fewer after the power pass: also try the line ratio
// A candidate is synchronised over three frames around it, within 8 Hz of its line in 2 Hz steps.
constexpr std::size_t kPingFrames = 3;
constexpr float kPingToleranceHz = 8.0f, kPingStepHz = 2.0f;
constexpr std::array<std::array<uint8_t, kPingFrames>, 6> kPingMasks = {
    {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}}};

// Averaging: frames of the block summed by mask, searched over the whole tolerance in steps of
// 10 Hz over the number of frames summed; the decode is dated kAvgOffset frames into the block.
constexpr std::array<std::array<uint8_t, kSpanFrames>, 4> kAvgMasks = {{{1, 1, 1, 1, 0, 0, 0, 0},
                                                                        {0, 0, 1, 1, 1, 1, 0, 0},
                                                                        {1, 1, 1, 1, 1, 0, 0, 0},
                                                                        {1, 1, 1, 1, 1, 1, 1, 0}}};
constexpr std::array<float, 4> kAvgOffset = {2.0f, 4.5f, 2.5f, 3.5f};
constexpr float kAvgStepHz = 10.0f;

// Reports: the noise power follows quiet blocks at once and louder ones slowly; the same message
// again within 10 s and not stronger is dropped.
constexpr float kNoiseRise = 0.1f;
constexpr double kRepeatS = 10.0;
constexpr long kLowestSnr = -8, kHighestSnr = 24;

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

float block_rms(std::span<const float> block) {
  float sum2 = 0;
  for (float x : block) sum2 += x * x;
  return std::sqrt(sum2 / static_cast<float>(block.size()));
}

// The block's analytic signal, band-limited and scaled to unit power: forward transform, the
// band filter on the positive frequencies (half weight at 0 Hz), the inverse transform.
void make_analytic(std::span<const float> block, float rms, const std::vector<float>& band, std::vector<Cf>& analytic) {
  analytic.assign(kFft, Cf());
  const float scale = 1.0f / rms / kAnalyticScale;
  for (std::size_t i = 0; i < block.size(); ++i) analytic[i] = Cf(block[i] * scale, 0.0f);
  dsp::fft(analytic);
  for (int k = 0; k <= kFft / 2; ++k) analytic[k] *= band[k];
  analytic[0] *= 0.5f;
  for (int k = kFft / 2 + 1; k < kFft; ++k) analytic[k] = Cf();
  for (auto& v : analytic) v = std::conj(v);
  dsp::fft(analytic);
  for (auto& v : analytic) v = std::conj(v);
}

struct FramePowers {
  float max = -99.0f;  // the strongest frame: the signal for the SNR
  float mean = 0.0f;   // all frames: the noise when nothing decodes
};

FramePowers frame_powers(std::span<const Cf> c, float rms) {
  FramePowers fp;
  float sum = 0;
  for (int i = 0; i < kSpanFrames; ++i) {
    float s = 0;
    for (int k = 0; k < kFrameLen; ++k) s += std::norm(c[i * kFrameLen + k]);
    const float power = rms * rms * s;
    fp.max = std::max(fp.max, power);
    sum += power;
  }
  fp.mean = sum / static_cast<float>(kSpanFrames);
  return fp;
}

// Per quarter-frame position: the stronger line's power over the block's noise level, its ratio
// to the spectrum around it, and the frequency error it implies.
struct PingMetrics {
  std::array<float, kPingPositions> power{};
  std::array<float, kPingPositions> ratio{};
  std::array<float, kPingPositions> ferr{};
};

PingMetrics ping_metrics(std::span<const Cf> c, float centre, float tolerance) {
  const float high_line = 2.0f * (centre + kToneOffsetHz);
  const float low_line = 2.0f * (centre - kToneOffsetHz);
  auto range = [&](float line) {
    const int a = static_cast<int>(std::clamp(nearest((line - 2.0f * tolerance) / kLineBinHz), kLowestLineBin, kHighestLineBin));
    const int b = static_cast<int>(std::clamp(nearest((line + 2.0f * tolerance) / kLineBinHz), kLowestLineBin, kHighestLineBin));
    return std::pair{a, b};
  };
  const auto [h0, h1] = range(high_line);
  const auto [l0, l1] = range(low_line);
  std::array<float, kTaper> taper{};
  for (int i = 0; i < kTaper; ++i) {
    taper[i] = (1.0f - std::cos(static_cast<float>(i) * std::numbers::pi_v<float> / float(kTaper))) / 2.0f;
  }
  PingMetrics m;
  std::vector<Cf> z(kLineFft);
  std::vector<float> p(kLineFft);
  for (int j = 0; j < kPingPositions; ++j) {
    const int s = kPingStep * j;
    std::fill(z.begin(), z.end(), Cf());
    for (int k = 0; k < kFrameLen; ++k) z[k] = c[s + k] * c[s + k];
    for (int i = 0; i < kTaper; ++i) {
      z[i] *= taper[i];
      z[kFrameLen - kTaper + i] *= taper[kTaper - 1 - i];
    }
    dsp::fft(z);
    for (int k = 0; k < kLineFft; ++k) p[k] = std::norm(z[k]);
    const auto hi = short_ping_peak(p, z, h0, h1);
    const auto lo = short_ping_peak(p, z, l0, l1);
    m.power[j] = std::max(hi.power, lo.power);
    m.ratio[j] = std::max(hi.ratio, lo.ratio);
    const auto& use = hi.power >= lo.power ? hi : lo;
    const float line = hi.power >= lo.power ? high_line : low_line;
    m.ferr[j] = 0.5f * kLineBinHz * (static_cast<float>(use.bin) + use.offset - line / kLineBinHz);
  }
  auto sorted = m.power;
  std::sort(sorted.begin(), sorted.end());
  const float noise = std::max(sorted[kNoiseRank], 1e-12f);
  for (auto& v : m.power) v /= noise;
  return m;
}

struct PingCandidate {
  int pos;  // sample of the block
  float ferr;
};

// Positions in order of line power while it reaches kPingPowerRatio, up to kMostCandidates; with
// fewer than kEnoughCandidates, also those of the highest line ratios that reach kPingLineRatio.
// A position whose frequency error exceeds the tolerance is passed over (but counts as a pick).
std::vector<PingCandidate> ping_candidates(PingMetrics m, float tolerance) {
  std::vector<PingCandidate> cands;
  auto pick = [&](std::array<float, kPingPositions>& met, float threshold, std::size_t limit, bool by_picks) {
    std::size_t picks = 0;
    while (by_picks ? picks < limit : cands.size() < limit) {
      const auto j = static_cast<int>(std::max_element(met.begin(), met.end()) - met.begin());
      if (met[j] < threshold) break;
      ++picks;
      if (std::abs(m.ferr[j]) <= tolerance) cands.push_back({kPingStep * j + 1, m.ferr[j]});
      met[j] = 0;
    }
  };
  pick(m.power, kPingPowerRatio, kMostCandidates, false);
  if (cands.size() < kEnoughCandidates) pick(m.ratio, kPingLineRatio, kMostCandidates - cands.size(), true);
  return cands;
}

struct Found {
  std::string text;
  std::size_t frames = 0;
  float offset_s = 0;  // into the block
  float freq = 0;
};

// Each candidate's three frames (kept inside the span), under every ping mask in turn.
std::optional<Found> short_ping(std::span<const Cf> c, const std::vector<PingCandidate>& cands, const SyncRef& ref,
                                float centre) {
  for (const auto& cand : cands) {
    int w0 = cand.pos - kFrameLen;
    if (cand.pos < kFrameLen) {
      w0 = 0;
    } else if (cand.pos + 2 * kFrameLen > kSpan) {
      w0 = kSpan - int(kPingFrames) * kFrameLen;
    }
    const auto window = c.subspan(static_cast<std::size_t>(w0), kPingFrames * kFrameLen);
    for (const auto& mask : kPingMasks) {
      const auto s = sync(window, kPingFrames, mask, ref, kPingToleranceHz, kPingStepHz, centre + cand.ferr);
      if (!s) continue;
      if (auto d = decode_sync(*s, ref)) {
        const auto frames = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
        const float offset = static_cast<float>(cand.pos + kFrameLen / 2) / static_cast<float>(kRate);
        return Found{std::move(d->first), frames, offset, s->freq};
      }
    }
  }
  return std::nullopt;
}

// The block's frames summed by every averaging mask in turn.
std::optional<Found> averaged(std::span<const Cf> c, const SyncRef& ref, float tolerance, float centre) {
  for (std::size_t n = 0; n < kAvgMasks.size(); ++n) {
    const auto& mask = kAvgMasks[n];
    const auto navg = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
    const auto s = sync(c, kSpanFrames, mask, ref, tolerance, kAvgStepHz / static_cast<float>(navg), centre);
    if (!s) continue;
    if (auto d = decode_sync(*s, ref)) return Found{std::move(d->first), navg, kAvgOffset[n] * kFrameS, s->freq};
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
    const float d = std::abs(kFftBinHz * static_cast<float>(k) - kBandCentreHz);
    if (d <= kBandFlatHz) {
      band_[k] = 1.0f;
    } else if (d <= kBandEdgeHz) {
      band_[k] = (1.0f + std::cos(std::numbers::pi_v<float> * (d - kBandFlatHz) / (kBandEdgeHz - kBandFlatHz))) / 2.0f;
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
  const std::span<const float> block(input_.data(), kBlock);
  const float rms = block_rms(block);
  if (rms < kSilentRms) return;
  make_analytic(block, rms, band_, analytic_);
  const std::span<const Cf> c(analytic_.data(), kSpan);
  const FramePowers power = frame_powers(c, rms);

  auto found = short_ping(c, ping_candidates(ping_metrics(c, centre_, tolerance_), tolerance_), reference_, centre_);
  if (!found && deep_) found = averaged(c, reference_, tolerance_, centre_);
  if (found) {
    emit(out, std::move(found->text), found->frames, static_cast<float>(block_time) + found->offset_s, found->freq,
         power.max, block_time);
    return;
  }
  if (noise_power_ >= 0 && noise_power_ < power.mean) {
    noise_power_ = (1.0f - kNoiseRise) * noise_power_ + kNoiseRise * power.mean;
  } else {
    noise_power_ = power.mean;
  }
}

void Rtd::emit(std::vector<MskDecode>& out, std::string text, std::size_t frames, float t_dec,
               float freq, float pmax, double block_time) {
  int32_t snr = 0;
  if (noise_power_ > 0 && noise_power_ < pmax) {
    snr = static_cast<int32_t>(
        std::clamp(std::lround(10.0f * std::log10(pmax / noise_power_ - 1.0f)), kLowestSnr, kHighestSnr));
  }
  if (last_message_ && *last_message_ == text && last_snr_ >= snr &&
      block_time - last_time_ < kRepeatS) {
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
