#include "corvid/station/decoders.hpp"

#include <algorithm>

namespace corvid::station {

std::vector<std::string> apply_decoders(receiver::StartParams& params, const std::vector<std::string>& decoders) {
  const auto has = [&](std::string_view name) { return std::ranges::find(decoders, name) != decoders.end(); };
  std::vector<std::string> left_out;
  params.ft8 = has("ft8") || has("ft4");
  params.ft4 = !has("ft8") && has("ft4");  // one slot length per connection: FT8 wins
  if (has("ft8") && has("ft4")) left_out.emplace_back("ft4");
  params.decoder.clear();
  for (const auto& name : decoders) {
    if (name == "ft8" || name == "ft4") continue;
    if (params.decoder.empty()) {
      params.decoder = name;
    } else {
      left_out.push_back(name);
    }
  }
  return left_out;
}

std::vector<receiver::RadioCmd> decoder_commands(const std::vector<std::string>& from,
                                                 const std::vector<std::string>& to) {
  receiver::StartParams before, after;
  apply_decoders(before, from);
  apply_decoders(after, to);
  std::vector<receiver::RadioCmd> out;
  if (before.ft8 != after.ft8 || before.ft4 != after.ft4) out.emplace_back(receiver::cmd::Ft8{after.ft8, after.ft4});
  if (before.decoder != after.decoder) out.emplace_back(receiver::cmd::Decoder{after.decoder});
  return out;
}

}  // namespace corvid::station
