#pragma once
// The decoders one connection runs, by name: those of StartParams::decoders, its one `decoder` and
// its FT8/FT4 switch, later replaced by the commands. "ft8" and "ft4" stand for the slot decoders
// (each with slots of its own when both are on); every other name is fed block by block or, for
// "wspr", collected for its slots. Names match exactly; one that names no decoder is kept (and
// shown in the status) but runs nothing, as a `Decoder` command with such a name always did.
#include "corvid/receiver/records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvid::receiver {

class DecoderSet {
 public:
  DecoderSet() = default;
  // Each name once, in the order first given; empty names name nothing and are left out.
  explicit DecoderSet(const std::vector<std::string>& names);
  static DecoderSet of(const StartParams& params);

  // The `Decoder` command: `name` instead of every name but the slot decoders'.
  DecoderSet with_named(const std::string& name) const;
  // The `Ft8` command: FT8, FT4 or neither, whatever ran before.
  DecoderSet with_slots(bool on, bool ft4) const;

  bool has(std::string_view name) const;
  bool ft8() const { return has(kFt8); }
  bool ft4() const { return has(kFt4); }
  bool slots_on() const { return ft8() || ft4(); }
  const std::vector<std::string>& names() const { return names_; }
  // The status "decoder": the names other than "ft8" and "ft4", joined by ","; a single name as is.
  std::string status_text() const;

  static constexpr std::string_view kFt8 = "ft8";
  static constexpr std::string_view kFt4 = "ft4";

 private:
  void add(const std::string& name);
  static bool is_slot_name(std::string_view name) { return name == kFt8 || name == kFt4; }

  std::vector<std::string> names_;
};

}  // namespace corvid::receiver
