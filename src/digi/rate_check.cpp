/*
 * Turns a sample rate outside a decoder's inclusive range into an error text naming the decoder,
 * both limits and the rate.
 */
#include "rate_check.hpp"

#include <fmt/format.h>

namespace corvid::digi::detail {

std::expected<void, std::string> check_rate(std::string_view decoder, uint32_t rate, uint32_t min,
                                            uint32_t max) {
  if (rate_in(rate, min, max)) return {};
  return std::unexpected(
      fmt::format("the {} decoder works at {} to {} samples per second, not at {}", decoder, min, max, rate));
}

}  // namespace corvid::digi::detail
