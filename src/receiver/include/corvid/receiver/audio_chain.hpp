#pragma once
// The per-connection audio path: every block of received audio passes through here on the
// loop's thread. The chain keeps the shared status current, delivers the audio (as "rx:audio"
// events or into a playback buffer), reports the status twice a second and runs the decoders:
// the continuous ones on every block, the FT8/FT4 and WSPR slots on the shared slot workers.
#include "corvid/playback/shared.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/receiver/slot_decoders.hpp"
#include "corvid/receiver/slot_load.hpp"
#include "corvid/stream/audio_sink.hpp"
#include "corvid/util/clock.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace corvid::receiver {

class DecoderStage;
struct ChainView;

class AudioChain final : public stream::AudioSink {
 public:
  // The clock times the status and the slots; `slot_decoders` decode the handed-over slots on the
  // shared workers, and `slot_tracker` counts them (one of the chain's own when none is given).
  AudioChain(EventCallback on_event, StatusHandle status, const StartParams& params,
             DecodeCallback on_decode, playback::SharedHandle playback,
             std::shared_ptr<const util::Clock> clock = util::system_clock(),
             SlotDecoders slot_decoders = {}, SlotTrackerHandle slot_tracker = nullptr);
  AudioChain(AudioChain&&) noexcept;
  AudioChain& operator=(AudioChain&&) noexcept;
  ~AudioChain() override;

  // One block at the current rate, in the order received; `has_smeter` stores smeter_db.
  void push(std::span<const float> samples, bool has_smeter, float smeter_db) override;
  // After every read, also when nothing arrived; cheap when there is nothing to do. Starts the
  // slot decodes on the shared workers, which deliver to the decode callback and never touch the
  // chain.
  void tick() override;
  void set_rate(uint32_t rate) override;
  // The chain's part of a command; the loop does its own part afterwards.
  void handle_cmd(const RadioCmd& cmd) override;

  const std::string& mode() const override { return mode_; }
  double freq_khz() const override { return freq_khz_; }
  int32_t lo_cut() const override { return lo_cut_; }
  int32_t hi_cut() const override { return hi_cut_; }
  uint32_t rate() const { return rate_; }
  // The slots handed over and not yet decoded; they outlive the chain.
  const SlotTrackerHandle& slot_tracker() const;

 private:
  void deliver_audio(std::span<const float> samples);
  ChainView view() const;

  EventCallback on_event_;
  StatusHandle status_;
  playback::SharedHandle playback_;
  std::shared_ptr<const util::Clock> clock_;

  std::string mode_;
  double freq_khz_;
  int32_t lo_cut_;
  int32_t hi_cut_;
  uint32_t rate_ = dsp::kReceiverAudioRate;
  bool audio_;
  bool receiving_ = false;
  util::Clock::Instant last_status_;
  std::unique_ptr<DecoderStage> stage_;
};

}  // namespace corvid::receiver
