/*
 * Spreads each audio block over the slot collectors, the classifier and the decoders picked by
 * name, and starts decode jobs when a collector has slot audio ready. select, select_set and
 * switch_slots change which of them run; push and schedule_slots go by the flags and collectors
 * these leave behind. ft8_ says that the main collector runs, in either mode, and ft4_ that it
 * does so as FT4.
 */
#include "decoder_stage.hpp"

#include "named_decoders.hpp"
#include "time_label.hpp"

namespace corvid::receiver {
namespace {
constexpr std::string_view kWspr = "wspr";
}  // namespace

DecoderStage::DecoderStage(Outlets outlets, const StartParams& params, SlotDecoders slot_decoders,
                           SlotTrackerHandle slot_tracker)
    : outlets_(std::move(outlets)),
      slot_decoders_(std::make_shared<const SlotDecoders>(std::move(slot_decoders))),
      slot_tracker_(std::move(slot_tracker)),
      classifier_(outlets_),
      slots_(outlets_.clock, params.ft4) {
  // StartParams gives no rate here, so the decoders start from the default one and push adjusts
  // them through follow_rate.
  ChainView chain{params.mode, params.freq_khz, params.lo_cut, params.hi_cut, dsp::kReceiverAudioRate};
  select_set(DecoderSet::of(params), chain);
}

void DecoderStage::select(const std::string& name, const ChainView& chain) {
  select_set(set_.with_named(name), chain);
  // status_text leaves out slot names, so a selected "ft8" would otherwise show as empty.
  decoder_ = name;
}

void DecoderStage::select_set(const DecoderSet& set, const ChainView& chain) {
  named_ = make_named_decoders(set, chain, outlets_);
  wspr_ = set.has(kWspr);
  decoder_ = set.status_text();
  follow_slots(set, false);
  set_ = set;
}

void DecoderStage::switch_slots(bool on, bool ft4) {
  set_ = set_.with_slots(on, ft4);
  follow_slots(set_, true);
}

void DecoderStage::follow_slots(const DecoderSet& set, bool restart) {
  // One collector runs FT8 or, alone, FT4; FT4 beside FT8 has a collector of its own.
  const bool on = set.slots_on();
  const bool ft4 = set.ft4() && !set.ft8();
  // An unchanged choice leaves the collector running, unless restart asks for a new start. FT8
  // alone sets on but not ft4, FT4 alone sets both, and the two together set on but not ft4 and
  // add the second collector.
  if (restart || on != ft8_ || ft4 != ft4_) slots_.restart(ft4);
  ft8_ = on;
  ft4_ = ft4;
  if (!(set.ft8() && set.ft4())) {
    ft4_slots_.reset();
  } else if (!ft4_slots_ || restart) {
    ft4_slots_.emplace(outlets_.clock, true);
  }
}

void DecoderStage::retune() {
  slots_.retune();
  if (ft4_slots_) ft4_slots_->retune();
  classifier_.retune();
  for (auto& d : named_) d->retune();
}

void DecoderStage::push(std::span<const float> samples, const ChainView& chain) {
  if (ft8_) slots_.collect_ft8(samples, chain.rate);
  if (ft4_slots_) ft4_slots_->collect_ft8(samples, chain.rate);
  if (wspr_) slots_.collect_wspr(samples, chain.rate);
  classifier_.follow_rate(chain);
  classifier_.push(samples, chain);
  for (auto& d : named_) {
    // Has to come before push, so that a decoder can adapt to the rate before it gets the block.
    d->follow_rate(chain);
    d->push(samples, chain);
  }
}

SlotHandOver DecoderStage::hand_over(SlotAudio audio, const ChainView& chain, bool ft4) const {
  SlotHandOver slot;
  slot.samples = std::move(audio.samples);
  slot.utc = utc_label(audio.slot_start);
  slot.on_decode = outlets_.on_decode;
  slot.rate = chain.rate;
  slot.day_ms = day_ms(audio.slot_start);
  slot.band = band_of(chain.freq_khz);
  slot.dial_khz = chain.freq_khz;
  slot.ft4 = ft4;
  slot.passes = std::move(audio.passes);
  slot.early = audio.early;
  return slot;
}

void DecoderStage::schedule_slots(double now, const ChainView& chain) {
  if (wspr_) {
    if (auto audio = slots_.take_wspr(chain.rate)) {
      start_wspr_slot(hand_over(std::move(*audio), chain, false), slot_decoders_, slot_tracker_);
    }
  }
  if (ft8_) {
    if (auto audio = slots_.take_ft8(now, chain.rate)) {
      // The main collector may be running as FT4, so the job takes its mode from ft4_.
      start_ft8_slot(hand_over(std::move(*audio), chain, ft4_), slot_decoders_, slot_tracker_);
    }
  }
  if (ft4_slots_) {
    if (auto audio = ft4_slots_->take_ft8(now, chain.rate)) {
      start_ft8_slot(hand_over(std::move(*audio), chain, true), slot_decoders_, slot_tracker_);
    }
  }
}

float DecoderStage::slot_sec(double now) const {
  // With FT8 and FT4 both on, this is the position in the FT8 slot, as the main collector counts
  // it.
  return ft8_ ? static_cast<float>(slots_.seconds_into_slot(now)) : 0.0f;
}

}  // namespace corvid::receiver
