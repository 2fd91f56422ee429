#pragma once
// The audio of the slot decoders and their wall-clock slots: FT8/FT4 slots of 15 s (7.5 s) handed
// over just before they end, two-minute WSPR slots handed over once 114 s of them have passed.
#include "corvid/util/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvid::receiver {

// A slot's audio on its way to a decoder.
struct SlotAudio {
  std::vector<float> samples;
  double slot_start = 0.0;  // Unix seconds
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

  // At `now` (read at the start of the tick): the FT8/FT4 slot, once it is 0.3 s from its end (or
  // late), with at most one slot length of the newest audio; nothing while it is not due, and
  // nothing when at most half a slot arrived. Either way a due slot moves the clock on.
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
  std::shared_ptr<const util::Clock> clock_;
  std::vector<float> ft8_;
  std::vector<float> wspr_;
  double slot_len_ = 15.0;
  double slot_start_ = 0.0;
  double wspr_slot_ = 0.0;
  double wspr_done_ = -1.0;
};

}  // namespace corvid::receiver
