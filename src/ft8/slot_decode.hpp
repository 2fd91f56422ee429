#pragma once
// The slot decoder under both interfaces: drives the kit with fixed settings, removes duplicate
// decodes, converts positions into seconds and hertz and ages the call-sign table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvid/ft8/wrapper.hpp"

namespace corvid::ft8 {

// Every message of the slot once, in the order the kit found them, at most `max_results`.
std::vector<RawDecode> decode_raw(std::span<const float> samples, int32_t sample_rate, bool ft4,
                                  size_t max_results = SIZE_MAX);

}  // namespace corvid::ft8
