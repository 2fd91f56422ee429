#pragma once
// The audio of the slot decoders and their wall-clock slots: FT8/FT4 slots of 15 s (7.5 s) handed
// over just before they end and again once their audio is complete, two-minute WSPR slots handed
// over once 114 s of them have passed.
//
// The FT8/FT4 audio is placed on the wall clock, so that a slot handed over starts at the slot's
// start and a decode's dt is what the same audio gives offline: a block is taken to end when it
// arrives, and of all the blocks the one that arrived soonest (the least delayed) sets the timeline
// of the audio. A block that comes more than a second after the timeline expects it follows a
// gap in the stream, which silence fills.
#include "corvid/util/clock.hpp"
#include "slot_passes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvid::receiver {

// A slot's audio on its way to a decoder: its first sample is the slot's start (silence stands in
// for audio from before the stream began).
struct SlotAudio {
  std::vector<float> samples;
  double slot_start = 0.0;  // Unix seconds
  // Shared by the passes over one FT8/FT4 slot; none for WSPR.
  std::shared_ptr<SlotPasses> passes;
  bool early = false;  // the early pass, with the audio so far
};

class SlotCollector {
 public:
  SlotCollector(std::shared_ptr<const util::Clock> clock, bool ft4);

  // FT8 switched on or off, or between FT8 and FT4: slots of the new length from the current one
  // on, nothing collected so far.
  void restart(bool ft4);
  // The FT8/FT4 audio before a retune belongs to another frequency; the WSPR slot is kept.
  void retune();

  // Audio at `rate`. The FT8/FT4 buffer keeps at most two slot lengths (only the newest slot
  // length is ever handed over), the WSPR buffer at most one WSPR slot: a stream that sends more
  // than that cannot grow them further.
  void collect_ft8(std::span<const float> samples, uint32_t rate);
  void collect_wspr(std::span<const float> samples, uint32_t rate);

  // At `now` (read at the start of the tick): the FT8/FT4 slot's audio from its start, first 0.3 s
  // before its end (the early pass, with the audio so far), then again once the audio reaches
  // its end, or a second after it when the stream has stopped (the complete pass, which moves the
  // clock on to the next slot). A tick so late that it comes a slot after the end hands over only
  // the newest slot that has ended. Nothing while no pass is due, and nothing for a pass with at
  // most half a slot of audio.
  std::optional<SlotAudio> take_ft8(double now, uint32_t rate);
  // The WSPR slot, once from 114 s into it when more than 100 s of audio arrived in it.
  std::optional<SlotAudio> take_wspr(uint32_t rate);

  double slot_len() const { return slot_len_; }
  double slot_start() const { return slot_start_; }
  // Seconds into the wall-clock slot of the current length: 0 up to the slot length.
  double seconds_into_slot(double now) const;
  std::size_t ft8_buffered() const { return ft8_.size(); }
  std::size_t wspr_buffered() const { return wspr_.size(); }

 private:
  // The audio of [from, to) on the timeline, silence before the buffer's start; nothing when it
  // holds at most half a slot of audio.
  std::optional<SlotAudio> cut(double from, double to, uint32_t rate) const;
  double ft8_end(uint32_t rate) const;
  void forget_ft8();

  std::shared_ptr<const util::Clock> clock_;
  std::vector<float> ft8_;
  double ft8_first_ = 0.0;  // Unix seconds of ft8_[0] on the timeline; meaningful while ft8_ holds audio
  // The least delay beyond the timeline of the blocks since the last complete pass, by which the
  // timeline moves later then (the stream runs slower than its rate says).
  double least_late_ = 0.0;
  bool early_done_ = false;
  double early_end_ = 0.0;  // where the early pass's audio ended
  std::shared_ptr<SlotPasses> passes_;
  std::vector<float> wspr_;
  double slot_len_ = 15.0;
  double slot_start_ = 0.0;
  double wspr_slot_ = 0.0;
  double wspr_done_ = -1.0;
};

}  // namespace corvid::receiver
