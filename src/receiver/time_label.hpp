#pragma once
// How decodes name their moment: "hhmmss" UTC and the milliseconds since UTC midnight.
#include <cstdint>
#include <string>

namespace corvid::receiver {

// "{:02}{:02}{:02}" of the whole seconds of the UTC day.
std::string utc_label(double unix_seconds);
// Milliseconds since UTC midnight, truncated.
uint32_t day_ms(double unix_seconds);

}  // namespace corvid::receiver
