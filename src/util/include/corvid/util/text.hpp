#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::util {

// Bytes as UTF-8 text; every invalid sequence becomes U+FFFD (one per maximal invalid prefix).
std::string utf8_lossy(std::string_view bytes);

// The code points of the bytes read as UTF-8, invalid sequences as for utf8_lossy.
std::u32string utf8_code_points(std::string_view bytes);

// Appends the UTF-8 form of one code point (up to U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Without ASCII white space at either end.
std::string_view trim(std::string_view text);

// The whole text as a decimal floating-point number (exponent allowed), or nothing.
std::optional<double> parse_double(std::string_view text);

// The whole text as a decimal integer: digits with an optional leading "+" (and "-" for the
// signed form), nothing else, not even spaces; a value beyond 64 bits does not parse.
std::optional<uint64_t> parse_unsigned(std::string_view text);
std::optional<int64_t> parse_signed(std::string_view text);

// The pieces between runs of ASCII white space, empty pieces left out.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Bytes as lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// The bytes of hexadecimal text (digits of either case, two a byte); nothing for an odd length
// or any other character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace corvid::util
