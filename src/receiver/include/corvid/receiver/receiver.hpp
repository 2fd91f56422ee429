#pragma once
// The handle through which a program listens live: start a connection, steer it with commands,
// read its status, stop it. All results arrive through the two callbacks.
#include "corvid/playback/shared.hpp"
#include "corvid/receiver/kiwi_loops.hpp"
#include "corvid/receiver/records.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvid::receiver {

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
  // Ends the current connection without waiting for its threads; emits a final "rx:status".
  void stop();

  // Shared with the connection's threads; lock it to read.
  const StatusHandle& status() const { return status_; }

 private:
  std::optional<util::Sender<RadioCmd>> cmd_tx_;
  std::optional<util::Sender<RadioCmd>> wf_tx_;
  std::vector<std::thread> threads_;
  StopFlag stop_flag_;
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  StatusHandle status_;
  EventCallback on_event_;
};

}  // namespace corvid::receiver
