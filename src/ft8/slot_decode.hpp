#pragma once
// The slot decoder and the payload renderer under both interfaces (the library's and the flat
// one): they drive the kit with fixed settings, remove duplicate decodes, convert positions into
// seconds and hertz, and keep a call table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvid/ft8/ft8.hpp"
#include "wrapper.hpp"

namespace corvid::ft8 {

// A decode with the payload it carried.
struct SlotDecode {
  RawDecode raw;
  std::array<uint8_t, 10> payload;
};

// Every message of the slot once, in the order the kit found them, at most `max_results`; the
// run ages `calls` once. After an earlier pass over the slot's first part (`earlier`), only the
// messages it did not find, without ageing `calls` again. `left` gets what a later pass picks up
// from.
std::vector<SlotDecode> decode_raw(std::span<const float> samples, int32_t sample_rate, bool ft4, CallTable& calls,
                                   size_t max_results = SIZE_MAX, Depth depth = Depth::Deep,
                                   const EarlierPass* earlier = nullptr, SlotRemainder* left = nullptr);

// Renders a payload into `text` (at most size - 1 characters and a NUL): 0, or -1 when the
// message cannot be rendered.
int unpack_raw(const uint8_t payload[10], char* text, int32_t size, CallTable& calls);

}  // namespace corvid::ft8
