#pragma once
// The process's pool of slot-decode workers. Workers start as slots need them, up to the set size,
// and then wait for the next slot; a slot that waits too long for one says so in the log, and the
// queue is bounded: past it the oldest waiting slot is dropped, so that a process that cannot keep
// up decodes the newest slots instead of growing without end.
#include "corvid/receiver/slot_load.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace corvid::receiver {

class SlotPool {
 public:
  // A slot waiting longer than this for a worker means the decodes fall behind the slots: FT8
  // decodes are due within a second or two of the slot's end.
  static constexpr std::chrono::milliseconds kBehindAfter{2000};
  // Waiting slots per worker beyond which the oldest is dropped: about two minutes of FT8 slots
  // per worker, far more than a pool that keeps up ever holds.
  static constexpr std::size_t kWaitingPerWorker = 8;

  // The one pool of the process. Never destroyed: the program may end while workers decode.
  static SlotPool& shared();

  void set_size(std::size_t n);  // 0: the cores
  std::size_t size() const;
  // The wait past which a log record says that decodes fall behind (kBehindAfter unless set).
  void set_behind_after(std::chrono::milliseconds wait);

  // Queues `decode` for a worker; `label` names the slot in log records.
  void submit(std::string label, SlotTrackerHandle tracker, std::function<void()> decode);

 private:
  struct Job {
    std::string label;
    SlotTrackerHandle tracker;
    std::function<void()> decode;
    std::chrono::steady_clock::time_point queued;
  };

  SlotPool() = default;
  void work();
  // With the lock held: a new worker when none is idle and the size allows one.
  void grow_locked();
  std::size_t size_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t size_ = 0;  // 0: the cores
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::chrono::milliseconds behind_after_ = kBehindAfter;
};

}  // namespace corvid::receiver
