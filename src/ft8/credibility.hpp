#pragma once
// The check a decoded message passes before it is reported. Over hours of noise the costly
// decoding steps (ordered statistics, the CQ hypothesis) now and then find a codeword that passes
// the CRC by chance; its message then reads like random traffic, and most such texts carry
// something real traffic seldom has: a call heard only as a hash no station of the run spelt out,
// a portable or rover suffix on a call, a call of a prefix that is issued to no one, a message
// type or field that only contests or explorers use. Messages with such oddities are held to a
// closer fit than the others when those steps found them.
#include <cstdint>
#include <string_view>

#include "kit/ftx.hpp"

namespace corvid::ft8 {

struct Oddities {
  bool unknown_hash = false;     // "<...>": a hashed call the call table does not know
  bool suffix = false;           // a call flagged /P or /R
  bool unissued_prefix = false;  // a call of a prefix block that is no country's, or of no issued form
  bool rare_type = false;        // free text, a contest exchange, "R" before a locator, a polar locator
  bool any() const { return unknown_hash || suffix || unissued_prefix || rare_type; }
};

// The oddities of a message, from its payload and the text it rendered as.
Oddities oddities_of(const uint8_t payload[10], std::string_view text);

// Whether a call sign's prefix lies in a block allocated to a country (or one of the few
// entities that operate under an unallocated prefix) and the call has an issued form: a
// one-letter prefix is followed by a single digit ("K1ABC", not "K12ABC").
bool issued_prefix(std::string_view call);

// Whether a decode is reported: always when belief propagation found it or (FT8) the message has
// no oddity; otherwise only when it fits the received bits closely enough.
bool credible(const kit::Fit& fit, const Oddities& odd, kit::Protocol protocol);

}  // namespace corvid::ft8
