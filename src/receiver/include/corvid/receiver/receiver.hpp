#pragma once
// The handle through which a program listens live: start a connection, steer it with commands,
// read its status, stop it. All results arrive through the two callbacks.
#include "corvid/playback/shared.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/receiver/slot_load.hpp"
#include "corvid/util/channel.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvid::receiver {

class EventGate;

// Who calls the callbacks, so that an embedder knows what they may touch:
// - the event callback: the connection thread (status, audio, messages, "rx:detect", "rx:text",
//   "rx:sstv", "rx:aprs", errors and its final "rx:status"), the KiwiSDR waterfall thread
//   ("rx:wf", its errors), and the thread calling stop() (the final "rx:status", made while the
//   status mutex is held, so the callback must not lock it). A stopped connection's events are
//   dropped at a gate, and stop() waits for the calls on other threads that passed it just
//   before: an event callback must not wait for the thread that calls stop().
// - the decode callback: the connection thread (MSK144), and the workers of the process's slot
//   pool (FT8/FT4 and WSPR slots; see slot_load.hpp). Slot decodes are not stopped by stop(): a
//   slot that was being decoded still delivers, possibly after stop() has returned and after
//   start_kiwi has begun another connection. A callback must therefore own (or share) everything
//   it uses, never refer to the caller's stack or to objects that may be gone by then.
// Both callbacks may run on several threads at the same time; an exception they throw is logged
// and goes no further.
class Receiver {
 public:
  Receiver();
  ~Receiver();  // like dropping the senders: the loops end at their next command poll
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Stops any previous connection, then starts one: OpenWebRX when params.url is non-empty after
  // trimming, else KiwiSDR (with a waterfall thread when params.waterfall is set).
  void start_kiwi(EventFn on_event, const StartParams& params, DecodeFn on_decode,
                  playback::SharedHandle playback = nullptr);
  // Never blocks. Fails with "receiver is not running", "waterfall is not running" or
  // "sending on a closed channel".
  std::expected<void, std::string> command(const RadioCmd& cmd);
  // Ends the current connection without waiting for its threads; emits a final "rx:status",
  // after every event of the connection that was being delivered on another thread.
  void stop();
  // Waits for the threads of the connection stopped last to end, having sent the server its Close
  // frame: a program about to exit lingers this long so that servers see a clean close
  // rather than a dropped connection. True once they have ended (or none ran), false after
  // `timeout`. Slot decodes are not waited for (see wait_slots_idle).
  bool wait_closed(std::chrono::milliseconds timeout) const;

  // Shared with the connection's threads; lock it to read.
  const StatusHandle& status() const { return status_; }
  // The audio taken in so far and the level of its latest block, without a lock and without audio
  // events: a program that only watches that audio flows leaves `StartParams::audio` off.
  AudioLevel audio_level() const { return status_->audio_level(); }

  // This handle's slot decodes, of the current connection and of earlier ones still decoding:
  // how many wait for a worker and how many decode. Slots that keep waiting mean the process
  // decodes more receivers than its workers keep up with.
  SlotLoad slot_load() const { return slot_tracker_->load(); }
  // True once none waits or decodes (their records delivered), false after `timeout`.
  bool wait_slots_idle(std::chrono::milliseconds timeout) const { return slot_tracker_->wait_idle(timeout); }

 private:
  std::optional<util::Sender<RadioCmd>> cmd_tx_;
  std::optional<util::Sender<RadioCmd>> wf_tx_;
  std::vector<std::thread> threads_;
  std::shared_future<void> closed_;  // ready once the last stop's threads have ended
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  std::shared_ptr<EventGate> gate_;
  StatusHandle status_;
  EventCallback on_event_;
  SlotTrackerHandle slot_tracker_ = std::make_shared<SlotTracker>();
};

}  // namespace corvid::receiver
