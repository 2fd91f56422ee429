/*
 * Each connect() makes one record that the returned link and the connector share. Commands and
 * stop() on the link are written into that record for the test to inspect; the end reason, slot
 * load and audio level the test sets there are what the link reports when next asked. The stored
 * callbacks let the test raise events and decodes itself.
 */
#pragma once
// A connector whose connections the test steers: it ends them, feeds them audio and decodes, and
// reads the commands they were sent.
#include "corvid/station/link.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace corvid::station {

struct FakeConnection {
  receiver::StartParams params;
  receiver::EventFn on_event;
  receiver::DecodeFn on_decode;
  std::vector<receiver::RadioCmd> commands;
  // Empty while the connection runs; ended() passes it on as it stands.
  std::optional<std::string> end_reason;
  bool stopped = false;
  receiver::SlotLoad load;
  receiver::AudioLevel level;

  // `samples` more of audio, as the connection's audio chain would count them.
  void audio(std::size_t samples, float level_dbfs = -20.0f) {
    std::lock_guard lock(mutex);
    // Samples add up while the level is replaced: audio(100) then audio(50) leaves 150.
    level.samples += samples;
    level.level_dbfs = level_dbfs;
  }
  receiver::AudioLevel audio_level() const {
    std::lock_guard lock(mutex);
    return level;
  }
  // Guards `level` only.
  mutable std::mutex mutex;
};

class FakeConnector final : public Connector {
 public:
  std::unique_ptr<Link> connect(const receiver::StartParams& params, receiver::EventFn on_event,
                                receiver::DecodeFn on_decode) override {
    // Shared, so the record can still be read after the link is destroyed.
    auto c = std::make_shared<FakeConnection>();
    c->params = params;
    c->on_event = std::move(on_event);
    c->on_decode = std::move(on_decode);
    std::lock_guard lock(mutex);
    made.push_back(c);
    return std::make_unique<FakeLink>(c);
  }

  std::vector<std::shared_ptr<FakeConnection>> all() const {
    std::lock_guard lock(mutex);
    return made;
  }
  // Null until the first connect().
  std::shared_ptr<FakeConnection> last() const {
    std::lock_guard lock(mutex);
    return made.empty() ? nullptr : made.back();
  }

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<FakeConnection>> made;

 private:
  class FakeLink final : public Link {
   public:
    explicit FakeLink(std::shared_ptr<FakeConnection> c) : c_(std::move(c)) {}
    std::expected<void, std::string> command(const receiver::RadioCmd& cmd) override {
      c_->commands.push_back(cmd);
      return {};
    }
    std::optional<std::string> ended() const override { return c_->end_reason; }
    // Leaves end_reason alone, so stopping does not make ended() report an end.
    void stop() override { c_->stopped = true; }
    receiver::SlotLoad slot_load() const override { return c_->load; }
    receiver::AudioLevel audio_level() const override { return c_->audio_level(); }

   private:
    std::shared_ptr<FakeConnection> c_;
  };
};

}  // namespace corvid::station
