#pragma once
// How a receiver's list of decoders becomes what one connection runs. Today a connection runs the
// FT8/FT4 slots and one named decoder; the names it cannot run yet come back so that the station
// can say so. This is the one place that changes when connections run any set of decoders.
#include "corvid/receiver/records.hpp"

#include <string>
#include <vector>

namespace corvid::station {

// Sets the decoder fields of `params`; returns the names left out.
std::vector<std::string> apply_decoders(receiver::StartParams& params, const std::vector<std::string>& decoders);

// The commands that take a running connection from one set of decoders to another.
std::vector<receiver::RadioCmd> decoder_commands(const std::vector<std::string>& from,
                                                 const std::vector<std::string>& to);

}  // namespace corvid::station
