#pragma once
// JSON conventions of the library: objects keep their keys sorted (nlohmann::json's std::map does
// that), 32-bit floats print as their shortest 32-bit decimal, text is always valid UTF-8.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::util {

using Json = nlohmann::json;

// A 32-bit float as a JSON number that prints as the float's own shortest decimal (0.1, not
// 0.10000000149011612). Integral values keep their ".0" like every JSON float.
Json json_f32(float value);

// Compact JSON text; invalid UTF-8 inside strings is replaced by U+FFFD instead of throwing.
std::string to_text(const Json& value);

// Text from outside nests no deeper than this. Deeper text is refused before it is parsed: the
// parser's stacks, the tree it builds and every later walk over that tree (printing it, for one,
// recurses once per level) would grow with the nesting.
inline constexpr std::size_t kMaxJsonDepth = 64;

enum class JsonFault { Malformed, TooDeep };

// Parses text from outside: the value, or why there is none. Arrays and objects may nest
// `max_depth` levels (a flat array is one level); the nesting is measured in one pass over the
// bytes before anything is built, so deeply nested text costs nothing but that pass.
std::expected<Json, JsonFault> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Reading messages from outside: body[key] as a non-negative integer (so 8000.0, -1 and "8000"
// are not), and as a string (empty when missing or not a string); nothing when body is no object.
std::optional<uint64_t> json_unsigned(const Json& body, std::string_view key);
std::string_view json_string(const Json& body, std::string_view key);

}  // namespace corvid::util
