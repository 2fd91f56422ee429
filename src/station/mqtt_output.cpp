/*
 * Publishes decodes and packets to an MQTT broker through libmosquitto. write() and idle() run on
 * the output's thread, the callbacks on the library's network thread, and mutex_ guards the state
 * they share. A message waits in queue_ until pump() publishes it and moves it to in_flight_;
 * on_publish() removes it once acknowledged, and on_disconnect() puts it back in the queue.
 */
#include "mqtt_output.hpp"

#include "corvid/util/json.hpp"

#include <fmt/format.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>

namespace corvid::station {
namespace {

// Keeps a value to one topic level: '/' would split it, and '+' and '#' are wildcards, which a
// published topic may not hold, so "a/b" becomes "a_b". An empty value becomes "-", which leaves
// no empty level.
std::string topic_value(std::string_view value) {
  std::string out(value.empty() ? "-" : value);
  for (char& c : out) {
    if (c == '+' || c == '#' || c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return out;
}

// libmosquitto wants one init per process before any client.
void init_library() {
  static const int done = [] { return mosquitto_lib_init(); }();
  (void)done;
}

}  // namespace

std::string mqtt_topic(std::string_view pattern, std::string_view station, const Record& r) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    const auto close = pattern.find('}', i);
    if (pattern[i] == '{' && close != std::string_view::npos) {
      const std::string_view name = pattern.substr(i + 1, close - i - 1);
      if (name == "station") {
        out += topic_value(station);
      } else if (name == "receiver") {
        out += topic_value(r.receiver);
      } else if (name == "mode") {
        out += topic_value(r.mode);
      } else if (name == "band") {
        out += topic_value(r.band);
      } else {
        // Unknown names keep their braces, so a misspelt one shows up in the topic.
        out.append(pattern.substr(i, close - i + 1));
      }
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::expected<std::unique_ptr<MqttOutput>, std::string> MqttOutput::create(Settings settings) {
  init_library();
  // Made first because the callbacks are given its address; its destructor also cleans up the
  // client on the early returns below.
  std::unique_ptr<MqttOutput> out(new MqttOutput(std::move(settings)));
  const Settings& s = out->settings_;
  // The process id keeps programs with the same station name apart: a broker closes the older
  // connection when a client id is used again.
  const std::string id = fmt::format("corvid-{}-{}", s.station.empty() ? "station" : s.station, ::getpid());
  out->client_ = mosquitto_new(id.c_str(), true, out.get());
  if (!out->client_) return std::unexpected("mqtt: cannot make a client");
  (void)mosquitto_int_option(out->client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(out->client_, &MqttOutput::on_connect);
  mosquitto_disconnect_callback_set(out->client_, &MqttOutput::on_disconnect);
  mosquitto_publish_callback_set(out->client_, &MqttOutput::on_publish);
  mosquitto_reconnect_delay_set(out->client_, kFirstRetryS, kMaxRetryS, true);
  if (!s.user.empty()) {
    if (const int rc = mosquitto_username_pw_set(out->client_, s.user.c_str(),
                                                 s.password.empty() ? nullptr : s.password.c_str());
        rc != MOSQ_ERR_SUCCESS) {
      return std::unexpected(fmt::format("mqtt: {}", mosquitto_strerror(rc)));
    }
  }
  if (s.tls) {
    const char* ca_file = s.ca_file.empty() ? nullptr : s.ca_file.c_str();
    const char* ca_path = s.ca_file.empty() ? "/etc/ssl/certs" : nullptr;
    if (const int rc = mosquitto_tls_set(out->client_, ca_file, ca_path, nullptr, nullptr, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      return std::unexpected(fmt::format("mqtt tls: {}", mosquitto_strerror(rc)));
    }
  }
  // A broker that is not there yet is no mistake of the configuration: the loop keeps trying.
  (void)mosquitto_connect_async(out->client_, s.host.c_str(), s.port, kKeepAliveS);
  // Starts the network thread, so callbacks may run from here on; they are set by now.
  if (const int rc = mosquitto_loop_start(out->client_); rc != MOSQ_ERR_SUCCESS) {
    return std::unexpected(fmt::format("mqtt: {}", mosquitto_strerror(rc)));
  }
  return out;
}

MqttOutput::~MqttOutput() {
  if (!client_) return;
  // A disconnect ends the network thread at its next turn, also in the wait between attempts;
  // cancelling it could leave one of the library's locks held.
  mosquitto_disconnect(client_);
  // Waits for the network thread to end, so that no callback runs while the client and this object
  // are taken down.
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

std::size_t MqttOutput::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + in_flight_.size();
}

void MqttOutput::on_connect(struct mosquitto*, void* self, int rc) {
  auto* out = static_cast<MqttOutput*>(self);
  {
    std::lock_guard lock(out->mutex_);
    out->connected_ = rc == 0;
  }
  out->pump();
}

void MqttOutput::on_disconnect(struct mosquitto*, void* self, int) {
  auto* out = static_cast<MqttOutput*>(self);
  std::lock_guard lock(out->mutex_);
  out->connected_ = false;
  // Unacknowledged spots go out again after the next connect, in their order (a broker may then
  // see one twice: QoS 1 is at least once).
  std::vector<Message> back;
  for (auto& [mid, m] : out->in_flight_) back.push_back(std::move(m));
  out->in_flight_.clear();
  // Highest first, since each goes to the front: 7, 6, 5 pushed in turn leave 5 at the head.
  std::ranges::sort(back, std::greater<>{}, &Message::seq);
  for (auto& m : back) out->queue_.push_front(std::move(m));
}

void MqttOutput::on_publish(struct mosquitto*, void* self, int mid) {
  auto* out = static_cast<MqttOutput*>(self);
  {
    std::lock_guard lock(out->mutex_);
    // Frees a place in flight, which pump() then fills; the lock is let go first because pump()
    // takes it itself.
    out->in_flight_.erase(mid);
  }
  out->pump();
}

void MqttOutput::pump() {
  // Held over mosquitto_publish as well: the acknowledgement may arrive on the network thread at
  // once, and on_publish() must not look for the message before it is in in_flight_.
  std::lock_guard lock(mutex_);
  while (connected_ && !queue_.empty() && in_flight_.size() < static_cast<std::size_t>(kMaxInFlight)) {
    Message& m = queue_.front();
    int mid = 0;
    const int rc = mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                     m.payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) return;  // tried again at the next spot or second
    in_flight_.emplace(mid, std::move(m));
    queue_.pop_front();
  }
}

std::expected<void, std::string> MqttOutput::write(const Record& record) {
  if (record.kind != Kind::decode && record.kind != Kind::packet) return {};
  {
    std::lock_guard lock(mutex_);
    // A full queue gives up its oldest message for the new one; those in flight are not counted
    // here.
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back({next_seq_++, mqtt_topic(settings_.topic, settings_.station, record),
                      util::to_text(to_json(record))});
  }
  pump();
  return {};
}

void MqttOutput::idle() { pump(); }

}  // namespace corvid::station
