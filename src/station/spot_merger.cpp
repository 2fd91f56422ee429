#include "spot_merger.hpp"

#include "corvid/util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvid::station {
namespace {

// MSK144 decodes carry the time of the ping, not of a slot: copies of one ping fall into the
// same 15 s period of the mode's T/R cycle.
constexpr double kMskPeriodS = 15.0;
constexpr float kNoSnr = -std::numeric_limits<float>::infinity();

}  // namespace

bool SpotMerger::mergeable(const Record& r) {
  return r.kind == Kind::decode || (r.kind == Kind::packet && r.mode == "APRS");
}

std::string SpotMerger::key_of(const Record& r) {
  if (r.kind == Kind::packet) {
    return fmt::format("APRS\x1f{}\x1f{}", util::json_string(r.detail, "src"), util::json_string(r.detail, "info"));
  }
  double slot = std::floor(r.time);
  if (r.mode == "MSK144") slot = std::floor(r.time / kMskPeriodS) * kMskPeriodS;
  return fmt::format("{}\x1f{}\x1f{:.0f}\x1f{}", r.mode, r.band, slot, r.text);
}

void SpotMerger::add(const Record& record, util::Clock::Instant now) {
  const std::string key = key_of(record);
  if (const auto gone = gone_.find(key); gone != gone_.end() && gone->second > now) return;
  const float snr = record.snr.value_or(kNoSnr);
  auto [it, fresh] = held_.try_emplace(key);
  Held& h = it->second;
  if (fresh) {
    h.best = record;
    h.first = now;
  } else if (std::ranges::any_of(h.heard, [&](const auto& e) { return e.first == record.receiver; })) {
    return;  // one receiver's own repeat (an APRS packet heard again through a digipeater)
  } else if (snr > h.best.snr.value_or(kNoSnr)) {
    h.best = record;
  }
  h.heard.emplace_back(record.receiver, snr);
}

std::vector<Record> SpotMerger::due(util::Clock::Instant now, bool everything) {
  std::erase_if(gone_, [&](const auto& entry) { return entry.second <= now; });
  std::vector<Record> out;
  for (auto it = held_.begin(); it != held_.end();) {
    Held& h = it->second;
    if (!everything && now - h.first < kHold) {
      ++it;
      continue;
    }
    std::ranges::stable_sort(h.heard, [](const auto& a, const auto& b) { return a.second > b.second; });
    Record spot = std::move(h.best);
    spot.heard_by.clear();
    for (const auto& [receiver, snr] : h.heard) spot.heard_by.push_back(receiver);
    gone_[it->first] = h.first + (spot.kind == Kind::packet ? std::chrono::duration_cast<util::Clock::Instant::duration>(kAprsSpan)
                                                             : std::chrono::duration_cast<util::Clock::Instant::duration>(kSlotMemory));
    out.push_back(std::move(spot));
    it = held_.erase(it);
  }
  std::ranges::sort(out, {}, &Record::time);
  return out;
}

}  // namespace corvid::station
