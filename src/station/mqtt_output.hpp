#pragma once
// Spots to an MQTT broker, the way past one machine: many stations publish to one broker (or a
// cluster of them) and any number of programs subscribe. Each spot is its jsonl object, published
// with QoS 1 to a topic made from the pattern's {station}, {receiver}, {mode} and {band}. While
// the broker is away the client connects again with a growing wait and keeps the spots (the
// oldest dropped beyond a bound); once it is back they go out in order.
#include "corvid/station/output.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct mosquitto;

namespace corvid::station {

// "corvid/{station}/{receiver}/{mode}/{band}" → "corvid/N0CALL/kiwi-20m/FT8/20m"; characters that
// MQTT gives a meaning in topics ("+", "#", "/") inside the values become "_".
std::string mqtt_topic(std::string_view pattern, std::string_view station, const Record& record);

class MqttOutput final : public Output {
 public:
  static constexpr std::size_t kMaxQueued = 100'000;
  static constexpr unsigned kFirstRetryS = 1;
  static constexpr unsigned kMaxRetryS = 30;
  static constexpr int kMaxInFlight = 20;  // libmosquitto's own limit: none waits inside it
  static constexpr int kKeepAliveS = 30;

  struct Settings {
    std::string host = "127.0.0.1";
    uint16_t port = 1883;
    std::string topic = "corvid/{station}/{receiver}/{mode}/{band}";
    std::string station;    // the station's call, for {station} and the client id
    std::string user;
    std::string password;   // read from the environment by the configuration
    bool tls = false;
    std::string ca_file;    // empty: the system's certificates
  };
  static std::expected<std::unique_ptr<MqttOutput>, std::string> create(Settings settings);
  ~MqttOutput() override;

  std::expected<void, std::string> write(const Record& record) override;
  void idle() override;
  std::size_t queued() const;

 private:
  struct Message {
    uint64_t seq;
    std::string topic;
    std::string payload;
  };
  explicit MqttOutput(Settings settings) : settings_(std::move(settings)) {}
  void pump();  // publishes queued spots while connected and the broker keeps up
  static void on_connect(struct mosquitto*, void* self, int rc);
  static void on_disconnect(struct mosquitto*, void* self, int rc);
  static void on_publish(struct mosquitto*, void* self, int mid);

  Settings settings_;
  struct mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  bool connected_ = false;
  uint64_t next_seq_ = 0;
  std::deque<Message> queue_;
  std::map<int, Message> in_flight_;  // by message id, until the broker acknowledges
};

}  // namespace corvid::station
