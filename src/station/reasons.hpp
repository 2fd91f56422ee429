#pragma once
// What the end of a connection means for the next attempt, read from the loop's error text.
#include "corvid/station/config.hpp"

#include <optional>
#include <string_view>

namespace corvid::station {

enum class EndKind {
  retry,     // anything that may pass: closed, lost, silent, refused at the door
  busy,      // the receiver is full: come back later, not soon
  redirect,  // the receiver names another one
  final,     // wrong password, banned, no API clients allowed: trying again cannot help
};

EndKind classify_end(std::string_view reason);

// The receiver a "redirect=" names, in place of `from`'s server; nothing if it names none.
std::optional<ReceiverConfig> redirect_target(std::string_view reason, const ReceiverConfig& from);

}  // namespace corvid::station
