#pragma once
#include <optional>
#include <string>
#include <utility>

namespace corvid::digi {

// What a keyboard-mode decoder returns from one call: the text completed during the call (UTF-8,
// never empty) and the frequency it is decoding on in Hz (CW tone, RTTY mark, PSK31 carrier).
using TextOut = std::optional<std::pair<std::string, float>>;

}  // namespace corvid::digi
