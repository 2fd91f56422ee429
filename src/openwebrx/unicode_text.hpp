#pragma once
// Unicode-aware lower-casing and letter/digit tests for the texts OpenWebRX servers send (profile
// names and notices come in many languages: "40м", "ЗАПРЕЩЕНО").
#include <string>
#include <string_view>

namespace corvid::openwebrx {

// The text lower-cased code point by code point; invalid UTF-8 becomes U+FFFD first.
std::string lower_unicode(std::string_view text);

// Unicode letters and digits.
bool is_alphanumeric(char32_t code_point);

}  // namespace corvid::openwebrx
