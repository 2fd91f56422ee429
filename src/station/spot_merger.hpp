#pragma once
// One spot per signal across the station's receivers. Several receivers on one band hear the same
// message; the copies of one slot (FT8, FT4, MSK144, WSPR: mode, band, slot and message) or of
// one APRS packet (source and information field within 30 s) become one spot with the best SNR,
// the receiver that heard it best first in `heard_by`, and every receiver that heard it. A spot is
// held for a short while after its first copy so that the copies of slower decoders join it;
// copies that come later still are dropped.
#include "corvid/station/record.hpp"
#include "corvid/util/clock.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvid::station {

class SpotMerger {
 public:
  // How long a spot waits for the copies of other receivers: the slot decodes of many receivers
  // finish within a few seconds of each other on a pool that keeps up.
  static constexpr std::chrono::seconds kHold{6};
  // APRS copies of one packet this close together are one spot (digipeated copies included).
  static constexpr std::chrono::seconds kAprsSpan{30};
  // A slot's key is remembered this long after the spot left, to drop copies that come late.
  static constexpr std::chrono::minutes kSlotMemory{4};

  // Whether a record is a spot that copies of other receivers merge into.
  static bool mergeable(const Record& record);

  // Takes one copy; returns what leaves now (nothing while the spot is held, nothing for a late
  // copy of a spot that already left).
  void add(const Record& record, util::Clock::Instant now);
  // The spots whose hold has run out (all of them with `everything`).
  std::vector<Record> due(util::Clock::Instant now, bool everything = false);

 private:
  struct Held {
    Record best;
    std::vector<std::pair<std::string, float>> heard;  // receiver, snr (order of arrival)
    util::Clock::Instant first;
  };
  static std::string key_of(const Record& record);

  std::map<std::string, Held> held_;
  std::map<std::string, util::Clock::Instant> gone_;  // key → until when late copies are dropped
};

}  // namespace corvid::station
