#pragma once
// Internal: the message a keyboard-mode decoder gives when it is asked for a sample rate it was
// not built for.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvid::digi::detail {

inline bool rate_in(uint32_t rate, uint32_t min, uint32_t max) { return rate >= min && rate <= max; }

std::expected<void, std::string> check_rate(std::string_view decoder, uint32_t rate, uint32_t min,
                                            uint32_t max);

}  // namespace corvid::digi::detail
