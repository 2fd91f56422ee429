#pragma once
// The audio chain's decoder stage: which decoders run (by decoder name, the FT8 switch, the
// classifier always), feeding them every block in a fixed order, and handing whole slots to the
// slot decoders' threads as the wall clock passes their ends.
#include "classifier_feed.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/receiver/slot_decoders.hpp"
#include "live_decoder.hpp"
#include "slot_collector.hpp"
#include "slot_threads.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvid::receiver {

class DecoderStage {
 public:
  DecoderStage(Outlets outlets, const StartParams& params, SlotDecoders slot_decoders);

  // The decoders of a decoder name, built for the chain's rate (the `Decoder` command).
  void select(std::string name, const ChainView& chain);
  // FT8/FT4 slot decoding on or off (the `Ft8` command).
  void switch_slots(bool on, bool ft4);
  void retune();

  // Every block: slot audio, then the classifier and the named decoders in their order.
  void push(std::span<const float> samples, const ChainView& chain);
  // `now` as the tick read it: hands over the WSPR and FT8/FT4 slots that are due.
  void schedule_slots(double now, const ChainView& chain);

  const std::string& decoder() const { return decoder_; }
  // Status "slot_sec": seconds into the current FT8/FT4 slot, 0 while slot decoding is off.
  float slot_sec(double now) const;

  const ClassifierFeed& classifier() const { return classifier_; }
  const std::vector<std::unique_ptr<LiveDecoder>>& named() const { return named_; }
  const SlotCollector& slots() const { return slots_; }

 private:
  SlotHandOver hand_over(SlotAudio audio, const ChainView& chain) const;

  Outlets outlets_;
  SlotDecodersHandle slot_decoders_;
  ClassifierFeed classifier_;
  std::vector<std::unique_ptr<LiveDecoder>> named_;
  std::string decoder_;
  bool ft8_;
  bool ft4_;
  SlotCollector slots_;
};

}  // namespace corvid::receiver
