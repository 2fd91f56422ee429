#pragma once
// How a receiver's list of decoders becomes what one connection runs: the whole set on one
// connection (FT8 and FT4 each with slots of their own), changed in one command.
#include "corvid/receiver/records.hpp"

#include <string>
#include <vector>

namespace corvid::station {

// Sets the decoder fields of `params` to run exactly `decoders`.
void apply_decoders(receiver::StartParams& params, const std::vector<std::string>& decoders);

// The commands that take a running connection from one set of decoders to another (none when
// the sets hold the same names).
std::vector<receiver::RadioCmd> decoder_commands(const std::vector<std::string>& from,
                                                 const std::vector<std::string>& to);

}  // namespace corvid::station
