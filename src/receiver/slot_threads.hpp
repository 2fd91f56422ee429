#pragma once
// Decoding a handed-over slot on a worker of the shared pool, so that a decode lasting seconds never
// holds up the audio; the worker delivers its messages as decode records.
#include "corvid/receiver/records.hpp"
#include "corvid/receiver/slot_load.hpp"
#include "corvid/receiver/slot_decoders.hpp"
#include "slot_passes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvid::receiver {

// Everything a slot decode needs; it shares nothing with the chain but the callback.
struct SlotHandOver {
  std::vector<float> samples;
  std::string utc;  // slot start, "hhmmss"
  DecodeCallback on_decode;
  uint32_t rate = dsp::kReceiverAudioRate;
  uint32_t day_ms = 0;
  std::string band;
  double dial_khz = 0.0;
  bool ft4 = false;
  // Shared by the passes over one slot, so that each message is delivered once and the complete
  // pass picks up from the early one; none: a lone decode of the whole slot.
  std::shared_ptr<SlotPasses> passes;
  bool early = false;
  // Held by an early pass's job until it goes.
  std::shared_ptr<EarlyPassTicket> ticket;
};

using SlotDecodersHandle = std::shared_ptr<const SlotDecoders>;

// Queue the decode; `tracker` counts it until its last record is delivered.
void start_ft8_slot(SlotHandOver slot, SlotDecodersHandle decoders, SlotTrackerHandle tracker);
void start_wspr_slot(SlotHandOver slot, SlotDecodersHandle decoders, SlotTrackerHandle tracker);

}  // namespace corvid::receiver
