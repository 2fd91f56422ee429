/*
 * Runs each block of audio through a peak and two shelf filters and hands the result to two
 * places: a recording, while one is on, and a queue that a reader drains with take. The filters
 * are built inside push from the current parameters and kept until the rate or the parameters
 * change. Volume and mute act on the queue alone, so a recording holds the filtered sound as it
 * was before them. Parameters, filters, recording and queue have a mutex each, and no method here
 * holds two at once.
 */
#include "corvid/playback/shared.hpp"

#include <algorithm>
#include <cmath>

namespace corvid::playback {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPeakGain = 2.8183827f;  // +18 dB as an amplitude, 10^(18/40)
constexpr float kShelfQ = 0.7f;

Biquad normalised(float b0, float b1, float b2, float a0, float a1, float a2) {
  Biquad q;
  q.b0 = b0 / a0;
  q.b1 = b1 / a0;
  q.b2 = b2 / a0;
  q.a1 = a1 / a0;
  q.a2 = a2 / a0;
  return q;
}

}  // namespace

// At the centre the gain is (alpha * a) / (alpha / a), which is a squared: 2.818 squared is 7.94,
// or 18 dB. Expects hz below half the rate and q above zero.
Biquad Biquad::peak(float rate, float hz, float q) {
  const float w0 = kTwoPi * hz / rate;
  const float alpha = std::sin(w0) / (2.0f * q);
  const float cosw = std::cos(w0);
  const float a = kPeakGain;
  return normalised(1.0f + alpha * a, -2.0f * cosw, 1.0f - alpha * a, 1.0f + alpha / a,
                    -2.0f * cosw, 1.0f - alpha / a);
}

Biquad Biquad::low_shelf(float rate, float gain_db) {
  const float w0 = 1570.7964f / rate;  // 250 Hz
  const float alpha = std::sin(w0) / (2.0f * kShelfQ);
  const float c = std::cos(w0);
  const float a = std::pow(10.0f, gain_db / 40.0f);
  const float s = 2.0f * std::sqrt(a) * alpha;
  return normalised(a * ((a + 1.0f) - (a - 1.0f) * c + s), 2.0f * a * ((a - 1.0f) - (a + 1.0f) * c),
                    a * ((a + 1.0f) - (a - 1.0f) * c - s), (a + 1.0f) + (a - 1.0f) * c + s,
                    -2.0f * ((a - 1.0f) + (a + 1.0f) * c), (a + 1.0f) + (a - 1.0f) * c - s);
}

Biquad Biquad::high_shelf(float rate, float gain_db) {
  const float w0 = 15707.964f / rate;  // 2500 Hz
  const float alpha = std::sin(w0) / (2.0f * kShelfQ);
  const float c = std::cos(w0);
  const float a = std::pow(10.0f, gain_db / 40.0f);
  const float s = 2.0f * std::sqrt(a) * alpha;
  return normalised(a * ((a + 1.0f) + (a - 1.0f) * c + s), -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c),
                    a * ((a + 1.0f) + (a - 1.0f) * c - s), (a + 1.0f) - (a - 1.0f) * c + s,
                    2.0f * ((a - 1.0f) - (a + 1.0f) * c), (a + 1.0f) - (a - 1.0f) * c - s);
}

void Shared::push(uint32_t rate, std::span<const float> samples) {
  rate_.store(rate);
  const Params p = params();

  std::vector<float> filtered;
  filtered.reserve(samples.size());
  {
    std::lock_guard lock(filters_mutex_);
    if (filters_.rate != rate) {
      const float fs = static_cast<float>(rate);
      // At 0 dB a shelf's numerator and denominator would be equal, so identity gives the same
      // result without the rounding.
      filters_.peak = p.peak_on ? Biquad::peak(fs, p.peak_hz, p.peak_q) : Biquad::identity();
      filters_.low = p.bass_db != 0.0f ? Biquad::low_shelf(fs, p.bass_db) : Biquad::identity();
      filters_.high = p.treble_db != 0.0f ? Biquad::high_shelf(fs, p.treble_db) : Biquad::identity();
      filters_.rate = rate;
    }
    for (float x : samples) {
      filtered.push_back(filters_.high.process(filters_.low.process(filters_.peak.process(x))));
    }
  }

  {
    std::lock_guard lock(tap_mutex_);
    if (tap_) {
      tap_->insert(tap_->end(), filtered.begin(), filtered.end());
      // Past an hour the oldest minute goes in one piece, 720000 samples at 12000 Hz. Erasing at
      // the front moves all the samples that remain, which would be costly at every block.
      const std::size_t hour = std::size_t(rate) * 3600;
      if (tap_->size() > hour) {
        const std::size_t minute = std::min<std::size_t>(std::size_t(rate) * 60, tap_->size());
        tap_->erase(tap_->begin(), tap_->begin() + static_cast<std::ptrdiff_t>(minute));
      }
    }
  }

  // Comes after the filters and the recording, so that both carry on while playback is inactive.
  if (!active_.load()) return;

  std::lock_guard lock(queue_mutex_);
  const float gain = p.mute ? 0.0f : p.volume;
  for (float y : filtered) queue_.push_back(gain * y);
  const double latency = latency_ms_.load() / 1000.0;
  // The extra second lets the queue grow a while between cuts. With 1000 ms at 12000 Hz up to
  // 24000 samples may wait; one more, and only the newest 12000 stay.
  const auto limit = static_cast<std::size_t>((latency + 1.0) * rate);
  if (queue_.size() > limit) {
    const auto keep = static_cast<std::size_t>(latency * rate);
    queue_.erase(queue_.begin(), queue_.end() - static_cast<std::ptrdiff_t>(std::min(keep, queue_.size())));
  }
}

void Shared::flush() {
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
}

Params Shared::params() const {
  std::lock_guard lock(params_mutex_);
  return params_;
}

void Shared::set_params(const Params& params) {
  {
    std::lock_guard lock(params_mutex_);
    params_ = params;
  }
  std::lock_guard lock(filters_mutex_);
  // No real rate equals zero, so the comparison in push fails and the filters are built again.
  filters_.rate = 0;
}

void Shared::start_recording() {
  std::lock_guard lock(tap_mutex_);
  tap_.emplace();
}

std::vector<float> Shared::stop_recording() {
  std::lock_guard lock(tap_mutex_);
  std::vector<float> out = tap_ ? std::move(*tap_) : std::vector<float>{};
  // Without the reset the emptied vector would stay in place and push would go on recording into
  // it.
  tap_.reset();
  return out;
}

std::vector<float> Shared::take(std::size_t max) {
  std::lock_guard lock(queue_mutex_);
  const std::size_t n = std::min(max, queue_.size());
  std::vector<float> out(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::size_t Shared::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

}  // namespace corvid::playback
