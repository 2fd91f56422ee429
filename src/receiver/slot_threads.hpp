#pragma once
// Decoding a handed-over slot on a short-lived detached thread of its own, so that a decode lasting
// seconds never holds up the audio; the thread delivers its messages as decode records and ends.
#include "corvid/receiver/records.hpp"
#include "corvid/receiver/slot_decoders.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvid::receiver {

// Everything a slot thread needs; it shares nothing with the chain but the callback.
struct SlotHandOver {
  std::vector<float> samples;
  std::string utc;  // slot start, "hhmmss"
  DecodeCallback on_decode;
  uint32_t rate = dsp::kReceiverAudioRate;
  uint32_t day_ms = 0;
  std::string band;
  double dial_khz = 0.0;
  bool ft4 = false;
};

using SlotDecodersHandle = std::shared_ptr<const SlotDecoders>;

// Start the thread; false, after a warning "failed to spawn thread", when none can be started.
bool start_ft8_slot(SlotHandOver slot, SlotDecodersHandle decoders);
bool start_wspr_slot(SlotHandOver slot, SlotDecodersHandle decoders);

}  // namespace corvid::receiver
