#pragma once
// The slot decodes (FT8/FT4, WSPR) of every receiver in the process share one bounded pool of
// worker threads, as many as the machine has cores unless set otherwise. A station that runs many
// receivers watches each one's load to tell when its decodes fall behind.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace corvid::receiver {

// Workers of the shared pool; 0 restores the default (the cores). Takes effect as workers are
// needed or free: running decodes are never cut short.
void set_slot_workers(std::size_t n);
std::size_t slot_workers();

struct SlotLoad {
  std::size_t waiting = 0;   // handed over, no worker free yet
  std::size_t decoding = 0;  // on a worker now
  bool operator==(const SlotLoad&) const = default;
};

// The slot decodes of one owner (a Receiver, or a lone audio chain): counted from hand-over to the
// last decode delivered. Shared by the owner and the jobs it handed over.
class SlotTracker {
 public:
  SlotLoad load() const;
  // True once nothing waits or decodes, false after `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  // The pool's bookkeeping: a slot handed over, taken by a worker, done (or dropped unstarted).
  void queued();
  void started();
  void finished();
  void dropped();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  SlotLoad load_;
};
using SlotTrackerHandle = std::shared_ptr<SlotTracker>;

}  // namespace corvid::receiver
