/*
 * Takes blocks of received audio and passes each to the decoder stage and then, if audio is on, to
 * the playback or out as an event. push brings the samples, tick drives what depends on time,
 * namely the periodic status and the slots, and handle_cmd and set_rate change the settings that
 * view hands to the stage. The status object is shared: its inner record is written under the
 * mutex, while sample count and level are updated without it.
 */
#include "corvid/receiver/audio_chain.hpp"

#include "corvid/receiver/base64.hpp"
#include "decoder_stage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvid::receiver {
namespace {

constexpr auto kStatusPeriod = std::chrono::milliseconds(500);

// dB relative to full scale of one block's mean square; minus infinity for digital silence.
float level_dbfs(std::span<const float> samples) {
  double sum = 0.0;
  for (const float x : samples) sum += static_cast<double>(x) * x;
  return static_cast<float>(10.0 * std::log10(sum / static_cast<double>(samples.size())));
}

int16_t to_pcm16(float x) {
  const float scaled = std::trunc(x * 32767.0f);
  // The clamp must come before the cast, since converting a float outside the int16_t range is
  // undefined. 1.0 gives 32767, and so does 1.5.
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

// The stage is built from on_event_ and clock_, because the parameters of those names have been
// moved from by then, so both members must be declared ahead of it. A chain given no slot tracker
// makes its own.
AudioChain::AudioChain(EventCallback on_event, StatusHandle status, const StartParams& params,
                       DecodeCallback on_decode, playback::SharedHandle playback,
                       std::shared_ptr<const util::Clock> clock, SlotDecoders slot_decoders,
                       SlotTrackerHandle slot_tracker)
    : on_event_(std::move(on_event)),
      status_(std::move(status)),
      playback_(std::move(playback)),
      clock_(std::move(clock)),
      mode_(params.mode),
      freq_khz_(params.freq_khz),
      lo_cut_(params.lo_cut),
      hi_cut_(params.hi_cut),
      audio_(params.audio),
      last_status_(clock_->now()),
      stage_(std::make_unique<DecoderStage>(Outlets{on_event_, std::move(on_decode), clock_}, params,
                                            std::move(slot_decoders),
                                            slot_tracker ? std::move(slot_tracker)
                                                         : std::make_shared<SlotTracker>())) {}

// Defaulted here because destroying the stage needs the complete DecoderStage type.
AudioChain::AudioChain(AudioChain&&) noexcept = default;
AudioChain& AudioChain::operator=(AudioChain&&) noexcept = default;
AudioChain::~AudioChain() = default;

const SlotTrackerHandle& AudioChain::slot_tracker() const { return stage_->slot_tracker(); }

ChainView AudioChain::view() const { return ChainView{mode_, freq_khz_, lo_cut_, hi_cut_, rate_}; }

void AudioChain::push(std::span<const float> samples, bool has_smeter, float smeter_db) {
  if (!receiving_) {
    receiving_ = true;
    std::lock_guard lock(status_->mutex);
    status_->status.message = "receiving";
  }
  // level_dbfs divides by the number of samples, so an empty block leaves the last level standing.
  if (!samples.empty()) {
    status_->samples.fetch_add(samples.size());
    status_->level_dbfs.store(level_dbfs(samples));
  }
  stage_->push(samples, view());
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
    // Low byte first. Going through uint16_t keeps sign extension out of the shift: -0.5 becomes
    // -16383, which is 0xC001 and is sent as 01 C0.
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
    // The period counts from this tick, so after a long gap one status goes out, not one for each
    // period missed.
    last_status_ = mono;
    std::lock_guard lock(status_->mutex);
    status_->status.slot_sec = stage_->slot_sec(now);
    // The callback runs with the status mutex held and must not lock it again.
    emit(on_event_, event::kStatus, status_->status.to_json());
  }
  stage_->schedule_slots(now, view());
}

void AudioChain::set_rate(uint32_t rate) {
  // The decoders learn of the new rate at the next push, through view.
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
          stage_->retune();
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
          stage_->switch_slots(c.on, c.ft4);
          std::lock_guard lock(status_->mutex);
          status_->status.ft8 = c.on;
        } else if constexpr (std::is_same_v<T, cmd::Decoder>) {
          stage_->select(c.name, view());
          std::lock_guard lock(status_->mutex);
          status_->status.decoder = c.name;
          // Read back from the stage, since the name can itself be "ft8" or "ft4", and any other
          // name leaves the slot decoders as they were.
          status_->status.ft8 = stage_->slots_on();
        } else if constexpr (std::is_same_v<T, cmd::Decoders>) {
          stage_->select_set(DecoderSet(c.names), view());
          std::lock_guard lock(status_->mutex);
          status_->status.decoder = stage_->decoder();
          status_->status.ft8 = stage_->slots_on();
        }
        // Waterfall and Raw concern the loops only.
      },
      cmd);
}

}  // namespace corvid::receiver
