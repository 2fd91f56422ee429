#include "decoder_stage.hpp"

#include "named_decoders.hpp"
#include "time_label.hpp"

namespace corvid::receiver {
namespace {
constexpr std::string_view kWspr = "wspr";
}  // namespace

DecoderStage::DecoderStage(Outlets outlets, const StartParams& params, SlotDecoders slot_decoders)
    : outlets_(std::move(outlets)),
      slot_decoders_(std::make_shared<const SlotDecoders>(std::move(slot_decoders))),
      classifier_(outlets_),
      ft8_(params.ft8),
      ft4_(params.ft4),
      slots_(outlets_.clock, params.ft4) {
  ChainView chain{params.mode, params.freq_khz, params.lo_cut, params.hi_cut, dsp::kReceiverAudioRate};
  select(params.decoder, chain);
}

void DecoderStage::select(std::string name, const ChainView& chain) {
  named_ = make_named_decoders(name, chain, outlets_);
  decoder_ = std::move(name);
}

void DecoderStage::switch_slots(bool on, bool ft4) {
  ft8_ = on;
  ft4_ = ft4;
  slots_.restart(ft4);
}

void DecoderStage::retune() {
  slots_.retune();
  classifier_.retune();
  for (auto& d : named_) d->retune();
}

void DecoderStage::push(std::span<const float> samples, const ChainView& chain) {
  if (ft8_) slots_.collect_ft8(samples, chain.rate);
  if (decoder_ == kWspr) slots_.collect_wspr(samples, chain.rate);
  classifier_.follow_rate(chain);
  classifier_.push(samples, chain);
  for (auto& d : named_) {
    d->follow_rate(chain);
    d->push(samples, chain);
  }
}

SlotHandOver DecoderStage::hand_over(SlotAudio audio, const ChainView& chain) const {
  SlotHandOver slot;
  slot.samples = std::move(audio.samples);
  slot.utc = utc_label(audio.slot_start);
  slot.on_decode = outlets_.on_decode;
  slot.rate = chain.rate;
  slot.day_ms = day_ms(audio.slot_start);
  slot.band = band_of(chain.freq_khz);
  slot.dial_khz = chain.freq_khz;
  slot.ft4 = ft4_;
  return slot;
}

void DecoderStage::schedule_slots(double now, const ChainView& chain) {
  if (decoder_ == kWspr) {
    if (auto audio = slots_.take_wspr(chain.rate)) {
      start_wspr_slot(hand_over(std::move(*audio), chain), slot_decoders_);
    }
  }
  if (ft8_) {
    if (auto audio = slots_.take_ft8(now, chain.rate)) {
      start_ft8_slot(hand_over(std::move(*audio), chain), slot_decoders_);
    }
  }
}

float DecoderStage::slot_sec(double now) const {
  return ft8_ ? static_cast<float>(slots_.seconds_into_slot(now)) : 0.0f;
}

}  // namespace corvid::receiver
