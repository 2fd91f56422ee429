/*
 * Turns a list of decoder names into a connection's start parameters, or into the command that
 * changes a running one.
 */
#include "corvid/station/decoders.hpp"

#include <algorithm>

namespace corvid::station {

void apply_decoders(receiver::StartParams& params, const std::vector<std::string>& decoders) {
  params.decoders = decoders;
  params.decoder.clear();
  params.ft8 = false;
  params.ft4 = false;
}

std::vector<receiver::RadioCmd> decoder_commands(const std::vector<std::string>& from,
                                                 const std::vector<std::string>& to) {
  // Sorting copies makes order irrelevant, but repeats count: {ft8, ft8} differs from {ft8}.
  auto a = from, b = to;
  std::ranges::sort(a);
  std::ranges::sort(b);
  if (a == b) return {};
  return {receiver::cmd::Decoders{to}};
}

}  // namespace corvid::station
