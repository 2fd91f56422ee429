#pragma once
// JSON conventions of the library: objects keep their keys sorted (nlohmann::json's std::map does
// that), 32-bit floats print as their shortest 32-bit decimal, text is always valid UTF-8.
#include <nlohmann/json.hpp>

#include <string>

namespace corvid::util {

using Json = nlohmann::json;

// A 32-bit float as a JSON number that prints as the float's own shortest decimal (0.1, not
// 0.10000000149011612). Integral values keep their ".0" like every JSON float.
Json json_f32(float value);

// Compact JSON text; invalid UTF-8 inside strings is replaced by U+FFFD instead of throwing.
std::string to_text(const Json& value);

}  // namespace corvid::util
