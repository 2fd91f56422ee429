#include "slot_collector.hpp"

#include <algorithm>
#include <cmath>

namespace corvid::receiver {
namespace {

constexpr double kWsprSlot = 120.0;
constexpr double kWsprHandOver = 114.0;
constexpr double kWsprMinSeconds = 100.0;
constexpr double kEarly = 0.3;  // the decode starts this long before the slot ends
// 16 s at 12000 Hz: a whole slot is appended without reallocating on the audio path.
constexpr std::size_t kSlotReserve = 192000;

double slot_len_for(bool ft4) { return ft4 ? 7.5 : 15.0; }
double slot_floor(double now, double len) { return len * std::floor(now / len); }

}  // namespace

SlotCollector::SlotCollector(std::shared_ptr<const util::Clock> clock, bool ft4)
    : clock_(std::move(clock)) {
  ft8_.reserve(kSlotReserve);
  restart(ft4);
  wspr_slot_ = slot_floor(clock_->unix_seconds(), kWsprSlot);
}

void SlotCollector::restart(bool ft4) {
  slot_len_ = slot_len_for(ft4);
  slot_start_ = slot_floor(clock_->unix_seconds(), slot_len_);
  ft8_.clear();
}

void SlotCollector::retune() {
  // A WSPR transmission lasts the whole slot and a retune within the band (a station chasing a
  // spot) must not lose it: only the FT8/FT4 slot starts over.
  ft8_.clear();
}

void SlotCollector::collect_ft8(std::span<const float> samples, uint32_t rate) {
  const auto slot = static_cast<std::size_t>(static_cast<double>(rate) * slot_len_);
  if (samples.size() > slot) samples = samples.last(slot);
  // Trimmed only now and then, so that the copy is rare.
  if (ft8_.size() + samples.size() > 2 * slot) {
    ft8_.erase(ft8_.begin(), ft8_.end() - static_cast<std::ptrdiff_t>(slot - samples.size()));
  }
  ft8_.insert(ft8_.end(), samples.begin(), samples.end());
}

void SlotCollector::collect_wspr(std::span<const float> samples, uint32_t rate) {
  // The slot's beginning matters to the decoder; audio beyond a whole slot is dropped.
  const auto room = static_cast<std::size_t>(static_cast<double>(rate) * kWsprSlot);
  if (wspr_.size() >= room) return;
  const std::size_t take = std::min(samples.size(), room - wspr_.size());
  wspr_.insert(wspr_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
}

std::optional<SlotAudio> SlotCollector::take_ft8(double now, uint32_t rate) {
  const double s = now - slot_start_;
  if (s < slot_len_ - kEarly) return std::nullopt;
  const auto n = static_cast<std::size_t>(static_cast<double>(rate) * slot_len_);
  SlotAudio slot;
  slot.slot_start = slot_start_;
  // A copy, so the buffer keeps the room it reserved.
  const auto from = ft8_.size() > n ? ft8_.end() - static_cast<std::ptrdiff_t>(n) : ft8_.begin();
  slot.samples.assign(from, ft8_.end());
  ft8_.clear();
  // Early: the next slot is the one after the current wall-clock slot; late: the current one.
  slot_start_ = slot_floor(clock_->unix_seconds(), slot_len_) + (s < slot_len_ ? slot_len_ : 0.0);
  if (static_cast<double>(slot.samples.size()) <= static_cast<double>(rate) * slot_len_ * 0.5) {
    return std::nullopt;
  }
  return slot;
}

std::optional<SlotAudio> SlotCollector::take_wspr(uint32_t rate) {
  const double now = clock_->unix_seconds();
  const double slot = slot_floor(now, kWsprSlot);
  if (slot != wspr_slot_) {
    wspr_slot_ = slot;
    wspr_.clear();
  }
  if (now - wspr_slot_ < kWsprHandOver || wspr_done_ == wspr_slot_ ||
      static_cast<double>(wspr_.size()) <= static_cast<double>(rate) * kWsprMinSeconds) {
    return std::nullopt;
  }
  wspr_done_ = wspr_slot_;
  SlotAudio taken{std::move(wspr_), wspr_slot_};
  wspr_ = {};
  return taken;
}

double SlotCollector::seconds_into_slot(double now) const { return now - slot_floor(now, slot_len_); }

}  // namespace corvid::receiver
