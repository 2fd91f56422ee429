#include "slot_pool.hpp"

#include "corvid/util/log.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace corvid::receiver {

SlotLoad SlotTracker::load() const {
  std::lock_guard lock(mutex_);
  return load_;
}

bool SlotTracker::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return load_ == SlotLoad{}; });
}

void SlotTracker::queued() {
  std::lock_guard lock(mutex_);
  ++load_.waiting;
}

void SlotTracker::started() {
  std::lock_guard lock(mutex_);
  --load_.waiting;
  ++load_.decoding;
}

// Notified under the lock: a waiter that returns and frees the tracker does so only after this.
void SlotTracker::finished() {
  std::lock_guard lock(mutex_);
  --load_.decoding;
  idle_.notify_all();
}

void SlotTracker::dropped() {
  std::lock_guard lock(mutex_);
  --load_.waiting;
  idle_.notify_all();
}

void set_slot_workers(std::size_t n) { SlotPool::shared().set_size(n); }
std::size_t slot_workers() { return SlotPool::shared().size(); }

SlotPool& SlotPool::shared() {
  static SlotPool* const pool = new SlotPool();
  return *pool;
}

void SlotPool::set_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  size_ = n;
  wake_.notify_all();  // workers beyond the new size end once free
  while (!jobs_.empty() && idle_ == 0 && workers_ < size_locked()) {
    const std::size_t before = workers_;
    grow_locked();
    if (workers_ == before) break;
  }
}

void SlotPool::set_behind_after(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  behind_after_ = wait;
}

std::size_t SlotPool::size() const {
  std::lock_guard lock(mutex_);
  return size_locked();
}

std::size_t SlotPool::size_locked() const {
  if (size_ > 0) return size_;
  return std::max(1u, std::thread::hardware_concurrency());
}

void SlotPool::submit(std::string label, SlotTrackerHandle tracker, std::function<void()> decode) {
  tracker->queued();
  std::optional<Job> dropped;
  std::size_t limit = 0;
  bool no_worker = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(label), std::move(tracker), std::move(decode), std::chrono::steady_clock::now()});
    if (idle_ == 0) grow_locked();
    limit = kWaitingPerWorker * size_locked();
    no_worker = workers_ == 0;
    if (no_worker) {  // none could be started, and none runs that would take it later
      dropped = std::move(jobs_.back());
      jobs_.pop_back();
    } else if (jobs_.size() > limit) {
      dropped = std::move(jobs_.front());
      jobs_.pop_front();
    }
    wake_.notify_one();
  }
  if (!dropped) return;
  if (no_worker) {
    util::logger(util::kLogReceiver)->warn("slot {} not decoded: no decode worker", dropped->label);
  } else {
    util::logger(util::kLogReceiver)
        ->warn("slot {} dropped unheard: slot decodes fall behind ({} waiting)", dropped->label, limit);
  }
  const SlotTrackerHandle counted = std::move(dropped->tracker);
  dropped.reset();
  counted->dropped();
}

void SlotPool::grow_locked() {
  if (workers_ >= size_locked()) return;
  try {
    std::thread([this] { work(); }).detach();
    ++workers_;
  } catch (const std::system_error&) {
    // The slot waits for a worker that exists, or for one that can be started with the next.
    util::logger(util::kLogReceiver)->warn("failed to spawn thread");
  }
}

void SlotPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return !jobs_.empty() || workers_ > size_locked(); });
    --idle_;
    if (workers_ > size_locked()) {
      --workers_;
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const std::size_t still_waiting = jobs_.size();
    const auto behind_after = behind_after_;
    lock.unlock();
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - job.queued;
    if (waited > behind_after) {
      util::logger(util::kLogReceiver)
          ->warn("slot {}: waited {:.1f} s for a decode worker ({} more waiting): slot decodes fall behind",
                 job.label, waited.count(), still_waiting);
    }
    job.tracker->started();
    // Nothing may escape a worker: an exception there would end the process.
    try {
      job.decode();
    } catch (const std::exception& e) {
      util::logger(util::kLogReceiver)->warn("slot {}: decoding failed: {}", job.label, e.what());
    } catch (...) {
      util::logger(util::kLogReceiver)->warn("slot {}: decoding failed", job.label);
    }
    // The slot's audio and callbacks go before the tracker says so: whoever waits for it may then
    // free what they referred to.
    const SlotTrackerHandle tracker = std::move(job.tracker);
    job = Job{};
    tracker->finished();
    lock.lock();
  }
}

}  // namespace corvid::receiver
