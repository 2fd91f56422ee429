#pragma once
// FT8/FT4 decoding of whole slots and rendering of 77-bit payloads, safe to call from any thread.
#include "corvid/dsp/rate_range.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::ft8 {

struct Ft8Decode {
  std::string text;
  float snr = 0.0f;   // dB in 2500 Hz
  float dt = 0.0f;    // s, relative to the nominal start 0.5 s into the slot
  float freq = 0.0f;  // Hz of the lowest tone
  int32_t score = 0;
  std::array<uint8_t, 10> payload{};  // the 77-bit message, as unpack77 takes it
};

// What a decode leaves for a later pass over a longer cut of the same slot: its audio with the
// decodes taken out, as the decoder holds it, and a fingerprint of the samples it came from. Only
// decode_rest_with_calls reads it.
struct SlotRemainder {
  std::vector<float> audio;
  uint64_t fingerprint = 0;
  std::size_t samples = 0;
};

// What a decode of the first part of a slot found (with decode_with_calls), for a later pass
// over the whole slot (decode_rest_with_calls): its decodes, the seconds of audio it had from the
// slot's start, and what it left of that audio (none: the decodes are taken out again).
struct EarlierPass {
  std::span<const Ft8Decode> decodes;
  double seconds = 0.0;
  const SlotRemainder* remainder = nullptr;
};

// Call signs heard in full, so that later messages carrying only a call's hash render it
// ("<PJ4/K1ABC>" rather than "<...>"). Every rendering adds the calls it spells out; every decode
// run ages the table once, and a call not heard again is forgotten after eleven runs. Keep one
// per receiver: a table shared by several receivers ages once per run of each. Safe to use from
// several threads at once.
class CallTable {
 public:
  CallTable() = default;
  CallTable(const CallTable&) = delete;
  CallTable& operator=(const CallTable&) = delete;

  // Remembers a call sign (at most 11 characters are kept) under its 22-bit hash; `add(call)`
  // computes the hash itself.
  void add(std::string_view call);
  void add(std::string_view call, uint32_t hash22);
  // The call whose hash of `bits` bits (22, 12 or 10) is `hash`, if one is known.
  std::optional<std::string> lookup(int bits, uint32_t hash) const;
  // One decode run has passed.
  void age();

 private:
  static constexpr size_t kEntries = 256;
  struct Entry {
    char call[12] = {};  // NUL-terminated; empty marks a free entry
    uint32_t word = 0;   // bits 0-21: the 22-bit hash; bits 24-31: age in decode runs
  };
  mutable std::mutex mutex_;
  std::array<Entry, kEntries> entries_{};
};

// Sample rates the decoder works at. The searched band, 200 to 3000 Hz, must lie below half the
// rate; the flat interface carries rates as signed 32-bit integers.
inline constexpr dsp::RateRange kSampleRates{6000, 2147483647};
inline constexpr uint32_t kMinSampleRate = kSampleRates.lowest;
inline constexpr uint32_t kMaxSampleRate = kSampleRates.highest;

// Why `decode` refuses `sample_rate` ("FT8 decoding needs a sample rate from 6000 to 2147483647
// Hz, not 7 Hz"), or nothing when the rate is in the working range.
std::optional<std::string> rate_error(uint32_t sample_rate, bool ft4);

// How hard a slot is searched. `Deep`, the default, gives every candidate every decoding step and
// searches again with the decodes subtracted. `Fast`, for many receivers on busy bands, does
// less: FT8 gives every candidate belief propagation alone, pass after pass; FT4 searches once,
// without subtraction, and tries the 30 best-scored candidates at their sync peaks only, which
// costs a tenth of `Deep` or less on a crowded slot. It loses the weakest signals and (in FT4)
// those under stronger ones.
enum class Depth { Fast, Deep };

// Decodes one slot (15 s FT8 or 7.5 s FT4 of audio starting at the slot boundary), every message
// found once, hashed calls resolved from `calls`. Never fails. A rate outside the working range
// (see rate_error) gives no result. Slots may be decoded on several threads at once, with one
// table or several. With `left`, also what a later pass over more of the slot picks up from.
std::vector<Ft8Decode> decode_with_calls(std::span<const float> samples, uint32_t sample_rate, bool ft4,
                                         CallTable& calls, Depth depth = Depth::Deep,
                                         SlotRemainder* left = nullptr);
// The same with the process's own call table, which every caller without one shares.
std::vector<Ft8Decode> decode(std::span<const float> samples, uint32_t sample_rate, bool ft4,
                              Depth depth = Depth::Deep);
// The rest of a slot whose first `earlier.seconds` were decoded before (a live slot decoded as
// soon as it ends, and again once late audio has come): the messages found then are out of the
// audio (taken from the earlier pass's remainder when `samples` begin with the samples it came
// from, else taken out again), and only signals that run past those seconds, or lay under a
// signal decoded now, are searched, at a fraction of a whole decode's cost. Returns the messages
// the earlier pass did not find. `calls` is not aged: the earlier pass aged it for the slot.
std::vector<Ft8Decode> decode_rest_with_calls(std::span<const float> samples, uint32_t sample_rate, bool ft4,
                                              const EarlierPass& earlier, CallTable& calls,
                                              Depth depth = Depth::Deep);

// Renders a 77-bit payload; nothing when the message type cannot be rendered. Call signs seen in
// full are remembered in `calls` (the process's own table in the first form) for later hashed
// references.
std::optional<std::string> unpack77(const std::array<uint8_t, 10>& payload);
std::optional<std::string> unpack77_with_calls(const std::array<uint8_t, 10>& payload, CallTable& calls);

// The process's own call table, used by decode and unpack77 (an embedder may teach it its
// station's calls).
CallTable& process_calls();

}  // namespace corvid::ft8
