#include "corvid/receiver/audio_chain.hpp"

#include "corvid/receiver/base64.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvid::receiver {
namespace {

constexpr auto kStatusPeriod = std::chrono::milliseconds(500);

double slot_len_for(bool ft4) { return ft4 ? 7.5 : 15.0; }

int16_t to_pcm16(float x) {
  const float scaled = std::trunc(x * 32767.0f);
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

AudioChain::AudioChain(EventCallback on_event, StatusHandle status, const StartParams& params,
                       DecodeCallback on_decode, playback::SharedHandle playback,
                       std::shared_ptr<const util::Clock> clock)
    : on_event_(std::move(on_event)),
      status_(std::move(status)),
      on_decode_(std::move(on_decode)),
      playback_(std::move(playback)),
      clock_(std::move(clock)),
      mode_(params.mode),
      decoder_(params.decoder),
      freq_khz_(params.freq_khz),
      lo_cut_(params.lo_cut),
      hi_cut_(params.hi_cut),
      audio_(params.audio),
      ft8_(params.ft8),
      ft4_(params.ft4),
      last_status_(clock_->now()),
      slot_len_(slot_len_for(params.ft4)) {
  restart_slot_clock();
  // The decoders for params.decoder are built here once the decoder stage lands.
}

void AudioChain::restart_slot_clock() {
  const double now = clock_->unix_seconds();
  slot_start_ = slot_len_ * std::floor(now / slot_len_);
}

void AudioChain::push(std::span<const float> samples, bool has_smeter, float smeter_db) {
  if (!receiving_) {
    receiving_ = true;
    std::lock_guard lock(status_->mutex);
    status_->status.message = "receiving";
  }
  // The decoder stage takes its share of every block here, before the audio leaves.
  if (audio_) {
    deliver_audio(samples);
  }
  if (has_smeter) {
    std::lock_guard lock(status_->mutex);
    status_->status.smeter_db = smeter_db;
  }
}

void AudioChain::deliver_audio(std::span<const float> samples) {
  if (playback_) {
    playback_->push(rate_, samples);
    return;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (float x : samples) {
    const auto v = static_cast<uint16_t>(to_pcm16(x));
    bytes.push_back(static_cast<uint8_t>(v & 0xff));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  emit(on_event_, event::kAudio, Json{{"rate", rate_}, {"pcm", b64(bytes)}});
}

void AudioChain::tick() {
  const double now = clock_->unix_seconds();
  const auto mono = clock_->now();
  if (mono - last_status_ > kStatusPeriod) {
    last_status_ = mono;
    std::lock_guard lock(status_->mutex);
    status_->status.slot_sec = ft8_ ? static_cast<float>(now - slot_start_) : 0.0f;
    emit(on_event_, event::kStatus, status_->status.to_json());
  }
  // The slot decoders (FT8/FT4, WSPR) are scheduled here, after the status.
}

void AudioChain::set_rate(uint32_t rate) {
  rate_ = rate;
  std::lock_guard lock(status_->mutex);
  status_->status.sample_rate = rate;
}

void AudioChain::handle_cmd(const RadioCmd& cmd) {
  std::visit(
      [this](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Tune>) {
          freq_khz_ = c.freq_khz;
          mode_ = c.mode;
          lo_cut_ = c.lo_cut;
          hi_cut_ = c.hi_cut;
          // Retuning also empties the slot buffer and resets the classifier (decoder stage).
          std::lock_guard lock(status_->mutex);
          status_->status.freq_khz = c.freq_khz;
          status_->status.mode = c.mode;
          status_->status.lo_cut = c.lo_cut;
          status_->status.hi_cut = c.hi_cut;
        } else if constexpr (std::is_same_v<T, cmd::Audio>) {
          audio_ = c.on;
          std::lock_guard lock(status_->mutex);
          status_->status.audio = c.on;
        } else if constexpr (std::is_same_v<T, cmd::Ft8>) {
          ft8_ = c.on;
          ft4_ = c.ft4;
          slot_len_ = slot_len_for(c.ft4);
          restart_slot_clock();
          std::lock_guard lock(status_->mutex);
          status_->status.ft8 = c.on;
        } else if constexpr (std::is_same_v<T, cmd::Decoder>) {
          decoder_ = c.name;  // the decoder stage rebuilds its decoders for the new name
          std::lock_guard lock(status_->mutex);
          status_->status.decoder = c.name;
        }
        // Waterfall and Raw concern the loops only.
      },
      cmd);
}

}  // namespace corvid::receiver
