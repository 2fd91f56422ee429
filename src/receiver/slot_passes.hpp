#pragma once
// The passes over one FT8/FT4 slot: an early one with the audio so far, and one once the audio is
// complete, for stations that started late. The complete pass picks up from what the early one
// found instead of decoding the slot again, and a message found by both reaches the caller once.
#include "corvid/ft8/ft8.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvid::receiver {

// What the early pass found, the seconds of audio it had from the slot's start, and what it left
// of that audio.
struct EarlyDecodes {
  std::vector<ft8::Ft8Decode> decodes;
  double seconds = 0.0;
  ft8::SlotRemainder remainder;
};

class SlotPasses {
 public:
  // True the first time `text` is offered; the passes may run on several workers at once.
  bool first(const std::string& text) {
    std::lock_guard lock(mutex_);
    return texts_.insert(text).second;
  }

  // The early pass is handed over; it is queued before the complete pass, so a worker takes it
  // first (or the pool drops it first).
  void early_queued() {
    std::lock_guard lock(mutex_);
    early_ = Early::Queued;
  }
  void early_found(EarlyDecodes found) {
    std::lock_guard lock(mutex_);
    found_ = std::move(found);
    early_ = Early::Ended;
    ended_.notify_all();
  }
  // Ended without decodes to share: it failed, or was dropped unheard.
  void early_gone() {
    std::lock_guard lock(mutex_);
    if (early_ == Early::Queued) early_ = Early::Ended;
    ended_.notify_all();
  }
  // For the complete pass, once: waits while the early pass is still decoding (on another worker:
  // it was taken before this one), then what it found; nothing when there was no early pass to
  // pick up from, and the complete pass decodes the whole slot.
  std::optional<EarlyDecodes> take_early_decodes() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return early_ != Early::Queued; });
    return std::exchange(found_, std::nullopt);
  }

 private:
  enum class Early { None, Queued, Ended };
  std::mutex mutex_;
  std::condition_variable ended_;
  Early early_ = Early::None;
  std::optional<EarlyDecodes> found_;
  std::set<std::string> texts_;
};

// Held by the early pass's job: when the job goes, decoded or not, the complete pass stops waiting.
class EarlyPassTicket {
 public:
  explicit EarlyPassTicket(std::shared_ptr<SlotPasses> passes) : passes_(std::move(passes)) {
    passes_->early_queued();
  }
  ~EarlyPassTicket() { passes_->early_gone(); }
  EarlyPassTicket(const EarlyPassTicket&) = delete;
  EarlyPassTicket& operator=(const EarlyPassTicket&) = delete;
  SlotPasses& passes() const { return *passes_; }

 private:
  std::shared_ptr<SlotPasses> passes_;
};

}  // namespace corvid::receiver
