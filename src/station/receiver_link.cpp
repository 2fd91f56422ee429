/*
 * Puts a receiver::Receiver behind the Link interface, so that the station can work through
 * Connector and Link alone. Each connect() makes a new link, whose constructor starts the receiver
 * at once and whose destructor stops it.
 */
#include "corvid/receiver/receiver.hpp"
#include "corvid/station/link.hpp"

#include <mutex>

namespace corvid::station {
namespace {

class ReceiverLink final : public Link {
 public:
  ReceiverLink(const receiver::StartParams& params, receiver::EventFn on_event, receiver::DecodeFn on_decode) {
    rx_.start_kiwi(std::move(on_event), params, std::move(on_decode));
  }
  ~ReceiverLink() override { rx_.stop(); }

  std::expected<void, std::string> command(const receiver::RadioCmd& cmd) override { return rx_.command(cmd); }

  // Gives nothing while the receiver runs and otherwise the reason it ended, with "stopped"
  // standing in when there is no message. The text is copied while the lock is held, as the status
  // may change once it is released.
  std::optional<std::string> ended() const override {
    std::lock_guard lock(rx_.status()->mutex);
    const auto& s = rx_.status()->status;
    if (s.running) return std::nullopt;
    return s.message.empty() ? std::string("stopped") : s.message;
  }

  void stop() override { rx_.stop(); }
  bool wait_closed(std::chrono::milliseconds timeout) const override { return rx_.wait_closed(timeout); }

  receiver::SlotLoad slot_load() const override { return rx_.slot_load(); }
  receiver::AudioLevel audio_level() const override { return rx_.audio_level(); }

 private:
  receiver::Receiver rx_;
};

class ReceiverConnector final : public Connector {
 public:
  std::unique_ptr<Link> connect(const receiver::StartParams& params, receiver::EventFn on_event,
                                receiver::DecodeFn on_decode) override {
    return std::make_unique<ReceiverLink>(params, std::move(on_event), std::move(on_decode));
  }
};

}  // namespace

std::shared_ptr<Connector> receiver_connector() { return std::make_shared<ReceiverConnector>(); }

}  // namespace corvid::station
