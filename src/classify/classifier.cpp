/*
 * Keeps the last two seconds of audio in a ring buffer and, for each 100 ms of input, appends a
 * level in dB and a power spectrum to two parallel queues. Callers push audio and then poll for a
 * detection; a poll that is due unrolls the ring into time order and hands it to the analysis with
 * the queues and the precomputed windows.
 */
#include "corvid/classify/classifier.hpp"

#include "analysis.hpp"
#include "corvid/classify/fft.hpp"
#include "corvid/dsp/window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace corvid::classify {

namespace {
constexpr std::size_t kHistoryLen = 160;  // 16 s of 100 ms levels
}  // namespace

util::Json to_json(const Detection& d) {
  util::Json body = util::Json::object();
  body["conf"] = util::json_f32(d.conf);
  body["count"] = d.count;
  body["freq_hz"] = util::json_f32(d.freq_hz);
  body["mode"] = d.mode;
  body["width_hz"] = util::json_f32(d.width_hz);
  return body;
}

// The lower rate limit also protects latest_spectrum: 512 Hz gives a ring of 1024 samples, exactly
// one frame.
std::expected<Classifier, std::string> Classifier::create(uint32_t rate,
                                                         std::shared_ptr<const util::Clock> clock) {
  if (auto usable = kSampleRates.check(rate, "Signal classification"); !usable) {
    return std::unexpected(usable.error());
  }
  return Classifier(rate, std::move(clock));
}

Classifier::Classifier(uint32_t rate, std::shared_ptr<const util::Clock> clock)
    : rate_(rate),
      clock_(clock ? std::move(clock) : util::system_clock()),
      window_(std::size_t{2} * rate, 0.0f),
      blackman_1024_(dsp::blackman_window(detail::kFrameLen)),
      blackman_8192_(dsp::blackman_window(detail::kLongLen)),
      last_run_(clock_->now()) {}

// Levels carry over between blocks: at 12000 Hz one is completed every 1200 samples, however the
// input is cut up.
void Classifier::push(std::span<const float> samples) {
  const std::size_t per_level = rate_ / 10;
  for (float x : samples) {
    // Non-finite input would poison every sum and sort after it; treat it as a gap.
    const float v = std::isfinite(x) ? x : 0.0f;
    window_[write_pos_] = v;
    if (++write_pos_ == window_.size()) {
      write_pos_ = 0;
      filled_ = true;
    }
    power_sum_ += double(v) * double(v);
    if (++power_count_ >= per_level) {
      const double mean = power_sum_ / double(power_count_);
      // The 1e-12 keeps the logarithm finite, so pure silence reads -120 dB.
      history_.emplace_back(clock_->unix_seconds(), float(10.0 * std::log10(mean + 1e-12)));
      // Both queues grow and shrink together, since entry i of one describes the same moment as
      // entry i of the other.
      spectra_.push_back(latest_spectrum());
      while (history_.size() > kHistoryLen) {
        history_.pop_front();
        spectra_.pop_front();
      }
      power_sum_ = 0.0;
      power_count_ = 0;
    }
  }
}

std::array<float, detail::kBins> Classifier::latest_spectrum() const {
  std::vector<Complex> buf(detail::kFrameLen);
  const std::size_t size = window_.size();
  // Adding size first keeps the unsigned subtraction from wrapping. With 24000 samples and
  // write_pos_ 176 the frame starts at 23152, takes 848 samples to the end and 176 from the front.
  std::size_t at = (write_pos_ + size - detail::kFrameLen) % size;
  for (std::size_t i = 0; i < detail::kFrameLen; ++i) {
    buf[i] = Complex(window_[at] * blackman_1024_[i], 0.0f);
    if (++at == size) at = 0;
  }
  fft(buf);
  std::array<float, detail::kBins> power{};
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(buf[k]);
  return power;
}

std::optional<Detection> Classifier::maybe_run(std::string_view mode, int32_t lo_cut,
                                               int32_t hi_cut) {
  if (!filled_) {
    return std::nullopt;
  }
  const auto now = clock_->now();
  if (now - last_run_ < std::chrono::milliseconds(1000)) {
    return std::nullopt;
  }
  // Set before the analysis, so a run that yields nothing still uses up its second.
  last_run_ = now;

  std::vector<float> ordered;
  ordered.reserve(window_.size());
  // In a full ring write_pos_ is the oldest sample, so the part from there on comes first.
  ordered.insert(ordered.end(), window_.begin() + std::ptrdiff_t(write_pos_), window_.end());
  ordered.insert(ordered.end(), window_.begin(), window_.begin() + std::ptrdiff_t(write_pos_));

  const detail::Band band = detail::analysis_band(lo_cut, hi_cut);
  detail::Context ctx;
  ctx.rate = rate_;
  ctx.window_1024 = blackman_1024_;
  ctx.window_8192 = blackman_8192_;
  ctx.history = &history_;
  ctx.spectra = &spectra_;
  ctx.unix_now = clock_->unix_seconds();
  return detail::analyze(ordered, mode, band.low, band.high, ctx);
}

void Classifier::reset() {
  std::fill(window_.begin(), window_.end(), 0.0f);
  write_pos_ = 0;
  filled_ = false;
  history_.clear();
  spectra_.clear();
  // Drops the half-gathered level too, or the first one after a reset would mix in old audio.
  power_sum_ = 0.0;
  power_count_ = 0;
}

}  // namespace corvid::classify
