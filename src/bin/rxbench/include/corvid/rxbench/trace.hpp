#pragma once
// Pieces of the live trace that several listening commands print the same way.
#include "corvid/receiver/records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::rxbench {

// Seconds since the program started (the dispatcher pins the instant before running a command).
double program_seconds();
void mark_program_start();

// One decode as every listening form prints it on stdout (without the line end):
// "<utc> <snr:+5.1> <dt:+4.2> <freq:6.1>  <text>", e.g. "101530 -12.0 +0.25 1234.5  CQ K1ABC FN42".
std::string decode_line(const receiver::RxDecode& d);

// Reading event bodies the way the printers do (see corvid/util/json.hpp).
using util::json_string;
using util::json_unsigned;

// The first `n` characters (code points, never a split UTF-8 sequence) of `text`.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace corvid::rxbench
