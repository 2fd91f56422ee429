#pragma once
// The audio chain's decoder stage: which decoders run (a set of decoder names, FT8/FT4 among them;
// the classifier always), feeding them every block in a fixed order, and handing whole slots to the
// slot decoders as the wall clock passes their ends.
#include "classifier_feed.hpp"
#include "corvid/receiver/records.hpp"
#include "decoder_set.hpp"
#include "corvid/receiver/slot_decoders.hpp"
#include "live_decoder.hpp"
#include "slot_collector.hpp"
#include "slot_threads.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvid::receiver {

class DecoderStage {
 public:
  // `slot_tracker` counts the slots handed over until decoded.
  DecoderStage(Outlets outlets, const StartParams& params, SlotDecoders slot_decoders,
               SlotTrackerHandle slot_tracker = std::make_shared<SlotTracker>());

  // The decoders of a decoder name, built for the chain's rate, in place of all but FT8/FT4 (the
  // `Decoder` command).
  void select(const std::string& name, const ChainView& chain);
  // The whole set replaced (the `Decoders` command). Slot decoders that keep running keep their slot
  // (but FT4 starts its slot over when FT8 joins or leaves it).
  void select_set(const DecoderSet& set, const ChainView& chain);
  // FT8/FT4 slot decoding on or off, from the current slot on (the `Ft8` command).
  void switch_slots(bool on, bool ft4);
  void retune();

  // Every block: slot audio, then the classifier and the named decoders in their order.
  void push(std::span<const float> samples, const ChainView& chain);
  // `now` as the tick read it: hands over the WSPR and FT8/FT4 slots that are due.
  void schedule_slots(double now, const ChainView& chain);

  // The status "decoder" of the set.
  const std::string& decoder() const { return decoder_; }
  const DecoderSet& set() const { return set_; }
  // FT8 or FT4 slot decoding on: the status "ft8".
  bool slots_on() const { return ft8_; }
  // Status "slot_sec": seconds into the current FT8/FT4 slot, 0 while slot decoding is off.
  float slot_sec(double now) const;

  const SlotTrackerHandle& slot_tracker() const { return slot_tracker_; }
  const ClassifierFeed& classifier() const { return classifier_; }
  const std::vector<std::unique_ptr<LiveDecoder>>& named() const { return named_; }
  // The FT8 slots (FT4 when FT4 runs alone) and WSPR's.
  const SlotCollector& slots() const { return slots_; }
  // The FT4 slots while FT4 runs beside FT8.
  const std::optional<SlotCollector>& ft4_slots() const { return ft4_slots_; }

 private:
  // The slot collectors for the set's FT8/FT4; `restart`: they start over even when their mode stays.
  void follow_slots(const DecoderSet& set, bool restart);
  SlotHandOver hand_over(SlotAudio audio, const ChainView& chain, bool ft4) const;

  Outlets outlets_;
  SlotDecodersHandle slot_decoders_;
  SlotTrackerHandle slot_tracker_;
  ClassifierFeed classifier_;
  std::vector<std::unique_ptr<LiveDecoder>> named_;
  DecoderSet set_;
  std::string decoder_;
  bool wspr_ = false;
  bool ft8_ = false;  // slots_ collects FT8/FT4 slots ...
  bool ft4_ = false;  // ... of FT4
  SlotCollector slots_;
  std::optional<SlotCollector> ft4_slots_;
};

}  // namespace corvid::receiver
