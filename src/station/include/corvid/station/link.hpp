#pragma once
// One connection as the station sees it, behind an interface so that the station's decisions can
// be tested without a network: start it, send it commands, learn that it ended and why, stop it.
#include "corvid/receiver/records.hpp"
#include "corvid/receiver/slot_load.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvid::station {

class Link {
 public:
  virtual ~Link() = default;
  virtual std::expected<void, std::string> command(const receiver::RadioCmd& cmd) = 0;
  // Nothing while it runs; the reason once it has ended by itself.
  virtual std::optional<std::string> ended() const = 0;
  // Does not wait for the connection's threads.
  virtual void stop() = 0;
  // After stop: until its threads have ended, the server sent its Close frame; false after
  // `timeout`.
  virtual bool wait_closed(std::chrono::milliseconds) const { return true; }
  // Its slot decodes waiting for a worker of the shared pool, and decoding.
  virtual receiver::SlotLoad slot_load() const { return {}; }
  // The audio it has taken in since it started, and how loud the latest block was.
  virtual receiver::AudioLevel audio_level() const = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::unique_ptr<Link> connect(const receiver::StartParams& params, receiver::EventFn on_event,
                                        receiver::DecodeFn on_decode) = 0;
};

// Connections through receiver::Receiver: the real servers.
std::shared_ptr<Connector> receiver_connector();

}  // namespace corvid::station
