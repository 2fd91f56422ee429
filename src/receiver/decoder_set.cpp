/*
 * Keeps a list of decoder names without duplicates or empty entries and derives new lists from it:
 * with_named and with_slots each replace one part, the slot names or the others, and copy the
 * rest.
 */
#include "decoder_set.hpp"

#include <algorithm>

namespace corvid::receiver {

DecoderSet::DecoderSet(const std::vector<std::string>& names) {
  for (const auto& name : names) add(name);
}

DecoderSet DecoderSet::of(const StartParams& params) {
  DecoderSet set(params.decoders);
  set.add(params.decoder);
  if (params.ft8) set.add(std::string(params.ft4 ? kFt4 : kFt8));
  return set;
}

void DecoderSet::add(const std::string& name) {
  if (!name.empty() && !has(name)) names_.push_back(name);
}

DecoderSet DecoderSet::with_named(const std::string& name) const {
  DecoderSet set;
  for (const auto& n : names_) {
    if (is_slot_name(n)) set.add(n);
  }
  // The name may itself be a slot decoder: "ft4" applied to cw and ft8 gives ft8 and ft4.
  set.add(name);
  return set;
}

DecoderSet DecoderSet::with_slots(bool on, bool ft4) const {
  DecoderSet set;
  for (const auto& n : names_) {
    if (!is_slot_name(n)) set.add(n);
  }
  // When on is false, ft4 has no effect.
  if (on) set.add(std::string(ft4 ? kFt4 : kFt8));
  return set;
}

bool DecoderSet::has(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string DecoderSet::status_text() const {
  std::string text;
  for (const auto& n : names_) {
    if (is_slot_name(n)) continue;
    if (!text.empty()) text += ',';
    text += n;
  }
  return text;
}

}  // namespace corvid::receiver
