/*
 * Reduces a Unix time to its place within the UTC day, as a label or a millisecond count.
 */
#include "time_label.hpp"

#include <fmt/format.h>

#include <cmath>

namespace corvid::receiver {

std::string utc_label(double unix_seconds) {
  // The cast drops the fraction first: 1699999920.9 leaves 79920, labelled "221200".
  const auto s = static_cast<uint64_t>(unix_seconds) % 86400;
  return fmt::format("{:02}{:02}{:02}", s / 3600, (s / 60) % 60, s % 60);
}

uint32_t day_ms(double unix_seconds) {
  return static_cast<uint32_t>(std::fmod(unix_seconds, 86400.0) * 1000.0);
}

}  // namespace corvid::receiver
