#include "slot_collector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvid::receiver {
namespace {

constexpr double kWsprSlot = 120.0;
constexpr double kWsprHandOver = 114.0;
constexpr double kWsprMinSeconds = 100.0;
constexpr double kEarly = 0.3;  // the first decode starts this long before the slot ends
// A slot whose audio stops short of its end is decoded completely this long after the end.
constexpr double kCompleteWait = 1.0;
// A block this much later than the timeline expects follows a gap in the stream, not a delay.
constexpr double kGapSeconds = 1.0;
constexpr double kNoLateness = std::numeric_limits<double>::infinity();
// Two FT8 slots and a large block at 12000 Hz: the buffer's most before it is trimmed, so the
// audio path never reallocates.
constexpr std::size_t kSlotReserve = 2 * 180000 + 8192;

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
  forget_ft8();
}

void SlotCollector::retune() {
  // A WSPR transmission lasts the whole slot and a retune within the band (a station chasing a
  // spot) must not lose it: only the FT8/FT4 slot starts over.
  forget_ft8();
}

void SlotCollector::forget_ft8() {
  ft8_.clear();
  least_late_ = kNoLateness;
  early_done_ = false;
  passes_.reset();
}

double SlotCollector::ft8_end(uint32_t rate) const {
  return ft8_first_ + static_cast<double>(ft8_.size()) / static_cast<double>(rate);
}

void SlotCollector::collect_ft8(std::span<const float> samples, uint32_t rate) {
  if (rate == 0) return;
  const double r = rate;
  const auto slot = static_cast<std::size_t>(r * slot_len_);
  // Where the block starts if it ended as it arrived.
  double arrived = clock_->unix_seconds() - static_cast<double>(samples.size()) / r;
  if (samples.size() > slot) {  // more than a slot at once: only its newest slot can be handed over
    arrived += static_cast<double>(samples.size() - slot) / r;
    samples = samples.last(slot);
    ft8_.clear();
  }
  if (ft8_.empty()) {
    ft8_first_ = arrived;
  } else if (const double late = arrived - ft8_end(rate); late > kGapSeconds) {
    const double gap = std::min(late, 2.0 * slot_len_);
    ft8_.insert(ft8_.end(), static_cast<std::size_t>(std::llround(gap * r)), 0.0f);
    least_late_ = 0.0;  // this block is on the timeline now
  } else if (late < 0.0) {
    ft8_first_ += late;  // sooner than the timeline: the audio so far came that much delayed
    least_late_ = 0.0;
  } else {
    least_late_ = std::min(least_late_, late);
  }
  ft8_.insert(ft8_.end(), samples.begin(), samples.end());
  // Trimmed only now and then, so that the copy is rare; a slot and a half stays, enough for the
  // slot that ends next.
  if (ft8_.size() > 2 * slot) {
    const std::size_t drop = ft8_.size() - slot - slot / 2;
    ft8_.erase(ft8_.begin(), ft8_.begin() + static_cast<std::ptrdiff_t>(drop));
    ft8_first_ += static_cast<double>(drop) / r;
  }
}

void SlotCollector::collect_wspr(std::span<const float> samples, uint32_t rate) {
  // The slot's beginning matters to the decoder; audio beyond a whole slot is dropped.
  const auto room = static_cast<std::size_t>(static_cast<double>(rate) * kWsprSlot);
  if (wspr_.size() >= room) return;
  const std::size_t take = std::min(samples.size(), room - wspr_.size());
  wspr_.insert(wspr_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
}

std::optional<SlotAudio> SlotCollector::take_ft8(double now, uint32_t rate) {
  if (now - slot_start_ < slot_len_ - kEarly || rate == 0) return std::nullopt;
  if (now >= slot_start_ + 2.0 * slot_len_) {  // a slot behind: the newest slot that has ended
    slot_start_ = slot_floor(now, slot_len_) - slot_len_;
    early_done_ = false;
    passes_.reset();
  }
  if (!passes_) passes_ = std::make_shared<SlotPasses>();
  const double slot_end = slot_start_ + slot_len_;
  const double end = ft8_.empty() ? -kNoLateness : ft8_end(rate);
  const bool complete = end >= slot_end - 0.5 / static_cast<double>(rate);
  std::optional<SlotAudio> slot;
  if (!complete && now < slot_end + kCompleteWait) {
    if (early_done_) return std::nullopt;
    early_done_ = true;
    early_end_ = end;
    slot = cut(slot_start_, std::min(end, slot_end), rate);
    if (slot) slot->early = true;
  } else {
    // After an early pass, the complete one only when audio came since.
    if (!early_done_ || end > early_end_) slot = cut(slot_start_, slot_end, rate);
    slot_start_ = slot_end;
    early_done_ = false;
    // The least delayed block of the slot still came after the timeline: it runs that much late.
    if (least_late_ != kNoLateness) ft8_first_ += least_late_;
    least_late_ = kNoLateness;
  }
  if (slot) slot->passes = passes_;
  if (!early_done_) passes_.reset();
  return slot;
}

std::optional<SlotAudio> SlotCollector::cut(double from, double to, uint32_t rate) const {
  if (ft8_.empty() || !(to > from)) return std::nullopt;
  const double r = rate;
  const auto want = static_cast<std::size_t>((to - from) * r + 0.5);
  // Index of `from` in the buffer; negative when the buffer starts later.
  const auto first = static_cast<long long>(std::llround((from - ft8_first_) * r));
  const std::size_t lead = first < 0 ? std::min<std::size_t>(want, static_cast<std::size_t>(-first)) : 0;
  const std::size_t begin = first < 0 ? 0 : static_cast<std::size_t>(first);
  const std::size_t real = begin < ft8_.size() ? std::min(want - lead, ft8_.size() - begin) : 0;
  if (static_cast<double>(real) <= r * slot_len_ * 0.5) return std::nullopt;
  SlotAudio slot;
  slot.slot_start = from;
  slot.samples.reserve(lead + real);
  slot.samples.assign(lead, 0.0f);
  const auto at = ft8_.begin() + static_cast<std::ptrdiff_t>(begin);
  slot.samples.insert(slot.samples.end(), at, at + static_cast<std::ptrdiff_t>(real));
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
  SlotAudio taken{std::move(wspr_), wspr_slot_, nullptr};
  wspr_ = {};
  return taken;
}

double SlotCollector::seconds_into_slot(double now) const { return now - slot_floor(now, slot_len_); }

}  // namespace corvid::receiver
