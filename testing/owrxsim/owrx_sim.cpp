/*
 * Simulates an OpenWebRX receiver over WebSocket. Each accepted connection runs one loop that
 * reads client texts, carries out orders queued for it, and sends the waterfall lines and audio
 * messages that have come due. A client's greeting brings the announcements and starts the
 * waterfall; its "start" action starts the audio. The connections and the public methods share one
 * State under a mutex, and other threads reach a client by queueing orders, which the client's own
 * loop then sends.
 */
#include "corvid/testing/owrx_sim.hpp"

#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/sim_support.hpp"
#include "corvid/util/json.hpp"
#include "ima_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <variant>

namespace corvid::testing {
namespace {

using Clock = SimClock;
using Json = util::Json;

constexpr std::string_view kClientGreeting = "SERVER DE CLIENT";
// First text of the reply to a greeting; the JSON announcements follow it.
constexpr std::string_view kServerGreeting = "CLIENT DE SERVER server=openwebrx version=1.2.2";
constexpr char kWaterfallType = 1;
constexpr char kAudioType = 2;
constexpr std::size_t kWaterfallPadding = 10;  // leading ADPCM samples the client throws away
constexpr uint64_t kSmeterEvery = 5;          // audio messages per S-meter message
constexpr std::size_t kCarrierBins = 8;        // width of the waterfall's carrier

// Orders are queued under the State's mutex and carried out in sequence by the connection's own
// loop, so the session is used from one place.
struct TextOrder {
  std::string text;
};
struct BinaryOrder {
  std::string bytes;
};
struct CloseOrder {
  OwrxSimClose close;
};
struct DropOrder {};
struct NewBlockOrder {};  // the DSP chain restarted: the audio goes on from a fresh encoder
using Order = std::variant<TextOrder, BinaryOrder, CloseOrder, DropOrder, NewBlockOrder>;

// One accepted client. The State's mutex guards both fields, as other connections and the public
// methods queue orders here.
struct Connection {
  std::deque<Order> outbox;
  // Until this is set, enqueue_greeted() passes the connection over.
  bool greeted = false;
};

bool is_socket_path(std::string_view target) { return target.ends_with("/ws/") || target.ends_with("/ws"); }

int64_t whole(double v) { return static_cast<int64_t>(std::llround(v)); }

std::string put_type(char type, std::string_view payload) {
  std::string frame(1, type);
  frame.append(payload);
  return frame;
}

// Leaves the target as it was when the key is absent or not a number, so a partial update keeps
// the earlier values.
template <class T>
void take_number(const Json& object, std::string_view key, T& into) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_number()) into = it->template get<T>();
}

// 48 kHz audio of one connection, in real time from its "start" on.
class AudioStreamer {
 public:
  // Keeps references to the samples and settings, which must outlive the streamer; both belong to
  // the State.
  AudioStreamer(const std::vector<int16_t>& pcm, const OwrxSimAudio& audio, bool adpcm)
      : pcm_(pcm), audio_(audio), adpcm_(adpcm), cursor_(pcm, audio.loop) {}

  // Even a repeated start resets the encoder, so the client gets a block header first. With no
  // samples the streamer never runs.
  void start(Clock::time_point now) {
    new_block();
    if (running_ || pcm_.empty()) return;  // a repeated start keeps the pace
    running_ = true;
    start_ = now;
  }
  // Unsent bytes belong to the old encoder state and go with it; the next ADPCM bytes begin with
  // "SYNC". The samples behind them stay counted in taken_, so the timing does not shift.
  void new_block() {
    writer_ = AdpcmBlockWriter{};
    pending_.clear();
  }
  bool running() const { return running_; }
  // Works from the total of samples taken, so rounding does not add up: at 48000 Hz and speed 2,
  // 96000 samples put the next message 1 s after the start. A speed of zero or less counts as 1.
  Clock::time_point next_due() const {
    const double rate = std::max<double>(audio_.rate, 1.0) * (audio_.speed > 0.0 ? audio_.speed : 1.0);
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(taken_) / rate));
  }

  // The next audio message; call only while running.
  std::string next() {
    // These describe one message. An ADPCM message served wholly from pending_ takes no new
    // samples and leaves both at zero.
    last_samples_ = 0;
    last_power_ = 0.0;
    if (!adpcm_) {
      // At least one sample, or taken_ would stand still and the message would stay due forever.
      take(std::max<std::size_t>(audio_.message_samples, 1));
      std::string payload(chunk_.size() * 2, '\0');
      for (std::size_t i = 0; i < chunk_.size(); ++i) {
        // Samples go out as 16 bits, low byte first.
        const auto u = static_cast<uint16_t>(chunk_[i]);
        payload[2 * i] = static_cast<char>(u & 0xff);
        payload[2 * i + 1] = static_cast<char>(u >> 8);
      }
      if (ended()) running_ = false;
      return put_type(kAudioType, payload);
    }
    const std::size_t want = std::max<std::size_t>(audio_.adpcm_message_bytes, 1);
    // A full take of 2000 samples makes 1000 data bytes and an 8-byte header. For a want of 4096,
    // five takes give 5040 bytes and 944 wait in pending_. The next message may then need no new
    // samples and is due at once.
    while (pending_.size() < want && !ended()) {
      take(2 * AdpcmBlockWriter::kBlockBytes);
      writer_.write(chunk_, pending_);
    }
    const std::size_t n = std::min(want, pending_.size());
    std::string frame = put_type(kAudioType, std::string_view(pending_).substr(0, n));
    pending_.erase(0, n);
    // The clip may end while encoded bytes still wait, so running goes on until those are sent
    // too.
    if (ended() && pending_.empty()) running_ = false;
    return frame;
  }
  std::size_t last_samples() const { return last_samples_; }
  double last_power() const { return last_power_; }

 private:
  bool ended() const { return cursor_.ended(); }

  // Sample counts add up over several takes in one message, but the power is that of the last
  // non-empty chunk. It is a mean square relative to full scale: samples of 16384 give 0.25.
  void take(std::size_t want) {
    cursor_.take(want, chunk_);
    taken_ += chunk_.size();
    last_samples_ += chunk_.size();
    double sum = 0.0;
    for (int16_t s : chunk_) sum += (s / 32768.0) * (s / 32768.0);
    if (!chunk_.empty()) last_power_ = sum / static_cast<double>(chunk_.size());
  }

  const std::vector<int16_t>& pcm_;
  const OwrxSimAudio& audio_;
  bool adpcm_;
  bool running_ = false;
  Clock::time_point start_{};
  // Never reset by new_block(), since next_due() measures from start_ with it.
  uint64_t taken_ = 0;
  ClipCursor cursor_;
  std::vector<int16_t> chunk_;
  AdpcmBlockWriter writer_;
  std::string pending_;  // ADPCM bytes not sent yet
  std::size_t last_samples_ = 0;
  double last_power_ = 0.0;
};

// Waterfall lines: a noise floor near -100 dB with one steady carrier.
class WaterfallStreamer {
 public:
  // The bin count fixes the length of every line, before any ADPCM padding.
  WaterfallStreamer(std::chrono::milliseconds interval, std::size_t bins, bool adpcm)
      : pace_(interval), values_(bins), adpcm_(adpcm) {}

  void start(Clock::time_point now) { pace_.start(now); }
  bool running() const { return pace_.running(); }
  Clock::time_point next_due() const { return pace_.next_due(); }

  std::string next() {
    // Moves the due time on first; the sending loop repeats while a line is due.
    pace_.advance();
    // A remainder of 0 gives -105.00 dB, 999 gives -95.01 dB.
    for (float& v : values_) v = -105.0f + static_cast<float>(noise_.next() % 1000) / 100.0f;
    // Some bins wide, so that the ADPCM form can climb to it as it would to a real signal.
    const std::size_t carrier = values_.size() * 2 / 5;
    // Cuts the carrier off at the end of a short line: with 10 bins it starts at 4 and stops at
    // 10, not 12.
    const std::size_t carrier_end = std::min(carrier + kCarrierBins, values_.size());
    std::fill(values_.begin() + static_cast<std::ptrdiff_t>(carrier),
              values_.begin() + static_cast<std::ptrdiff_t>(carrier_end), -50.0f);
    if (adpcm_) {
      // ADPCM lines carry hundredths of a dB, so -50 dB becomes -5000 and the floor's -105 dB
      // becomes -10500, well within 16 bits.
      std::vector<int16_t> centi(values_.size());
      std::transform(values_.begin(), values_.end(), centi.begin(),
                     [](float v) { return static_cast<int16_t>(std::lround(v * 100.0f)); });
      return put_type(kWaterfallType, adpcm_line(centi, kWaterfallPadding));
    }
    std::string payload(values_.size() * 4, '\0');
    std::memcpy(payload.data(), values_.data(), payload.size());  // little-endian host
    return put_type(kWaterfallType, payload);
  }

 private:
  Pacer pace_;
  std::vector<float> values_;
  bool adpcm_;
  LineNoise noise_;
};

}  // namespace

// Frequencies and sample rates are in Hz. The rate is the width around the centre, so "40m" spans
// 6.972 to 7.228 MHz.
std::vector<OwrxSimProfile> owrx_sim_default_profiles() {
  return {
      {"40m", "40m 7.0-7.2 MHz", 7100000.0, 256000.0},
      {"20m", "20m", 14175000.0, 384000.0},
      {"2m", "2m FM", 145000000.0, 2400000.0},
      {"air", "Airband", 127500000.0, 2400000.0},
  };
}

// Everything the connections share. Options and pcm are set before the servers start and only read
// afterwards; the mutex guards the rest.
struct OwrxSim::State {
  OwrxSimOptions options;
  std::vector<int16_t> pcm;  // the audio at its streaming rate; read-only once built
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  std::vector<std::string> targets;
  // A list, because each serving loop holds a reference to its own element while others are added
  // and erased.
  std::list<Connection> connections;
  std::size_t active = 0;
  OwrxSimDsp dsp;
  uint64_t audio_messages = 0;
  uint64_t audio_samples = 0;

  void log(const std::string& line) const { call_log(options.on_log, line); }

  // The profile list and select_profile() must build the same key, or a client's choice would not
  // be found. The configuration message sends the two parts separately.
  std::string profile_key(const OwrxSimProfile& p) const { return options.sdr_id + "|" + p.id; }

  // Caller holds the lock.
  Json config_message() const {
    Json value = Json::object();
    value["fft_size"] = options.fft_size;
    value["audio_compression"] = options.audio_adpcm ? "adpcm" : "none";
    value["fft_compression"] = options.fft_adpcm ? "adpcm" : "none";
    value["sdr_id"] = options.sdr_id;
    if (options.max_clients) value["max_clients"] = *options.max_clients;
    // An index outside the list is allowed and leaves the tuning fields out.
    if (active < options.profiles.size()) {
      const OwrxSimProfile& p = options.profiles[active];
      value["center_freq"] = whole(p.center_freq);
      value["samp_rate"] = whole(p.samp_rate);
      value["start_freq"] = whole(p.center_freq);
      value["start_mod"] = "usb";
      value["profile_id"] = p.id;
    }
    return Json{{"type", "config"}, {"value", std::move(value)}};
  }

  // Reads only options, so it needs no lock.
  Json profiles_message() const {
    Json list = Json::array();
    for (const auto& p : options.profiles) list.push_back(Json{{"id", profile_key(p)}, {"name", p.name}});
    return Json{{"type", "profiles"}, {"value", std::move(list)}};
  }

  // Dereferences the receiver name, so call it only when that is set.
  Json details_message() const {
    return Json{{"type", "receiver_details"},
                {"value", Json{{"receiver_name", *options.receiver_name},
                               {"receiver_location", options.receiver_location},
                               {"locator", options.locator}}}};
  }

  // Caller holds the lock.
  Json clients_message() const {
    int greeted = 0;
    for (const auto& c : connections) greeted += c.greeted;
    return Json{{"type", "clients"}, {"value", greeted}};
  }

  // Caller holds the lock.
  void enqueue_greeted(const Order& order, const Connection* except = nullptr) {
    // Queues without sending, so the lock is not held during network writes.
    for (auto& c : connections) {
      if (c.greeted && &c != except) c.outbox.push_back(order);
    }
  }

  // The whole life of one connection. An unknown path is refused before anything is recorded, so
  // it shows in neither targets nor connections.
  void run(WsSession& session) {
    if (!is_socket_path(session.target())) {
      session.close(1008, "unknown path");
      return;
    }
    std::list<Connection>::iterator self;
    {
      std::lock_guard lock(mutex);
      targets.push_back(session.target());
      self = connections.insert(connections.end(), Connection{});
    }
    changed.notify_all();
    log(fmt::format("connection opened ({})", session.target()));
    // Runs without the lock; the element stays valid until the erase below.
    serve(session, *self);
    {
      std::lock_guard lock(mutex);
      connections.erase(self);
    }
    changed.notify_all();
    log("connection ended");
  }

  // Streaming state of one connection, touched only by its own loop and hence not locked.
  struct Streaming {
    std::optional<AudioStreamer> audio;
    std::optional<WaterfallStreamer> waterfall;
    uint64_t audio_sent = 0;
    // Stops both streams while the connection goes on reading and answering.
    bool stalled = false;

    // Empty when nothing is streaming, so there is no deadline for the read to meet.
    std::optional<Clock::time_point> next_due() const {
      if (stalled) return std::nullopt;
      std::optional<Clock::time_point> due;
      if (waterfall && waterfall->running()) due = waterfall->next_due();
      if (audio && audio->running()) due = earliest(due, audio->next_due());
      return due;
    }
  };

  void serve(WsSession& session, Connection& self) {
    Streaming streaming;
    if (options.audio) streaming.audio.emplace(pcm, *options.audio, options.audio_adpcm);
    if (options.wf_interval) {
      streaming.waterfall.emplace(*options.wf_interval, options.fft_size, options.fft_adpcm);
    }
    while (session.open()) {
      // A read that brings no message still falls through, so queued orders and due streams get
      // their turn.
      if (auto msg = session.read(read_wait(streaming.next_due()))) {
        if (msg->kind == WsMessage::Kind::Close) return;
        if (msg->kind == WsMessage::Kind::Text && !received_text(session, self, streaming, msg->data)) {
          return;
        }
      }
      // Orders come before streaming: after a profile change the client gets the new configuration
      // first, and the next audio message already comes from the fresh encoder.
      for (auto& order : take_all(mutex, self.outbox)) {
        if (auto* text = std::get_if<TextOrder>(&order)) {
          session.send_text(text->text);
        } else if (auto* binary = std::get_if<BinaryOrder>(&order)) {
          session.send_binary(binary->bytes);
        } else if (std::holds_alternative<NewBlockOrder>(order)) {
          if (streaming.audio) streaming.audio->new_block();
        } else if (auto* close = std::get_if<CloseOrder>(&order)) {
          close_with(session, close->close);
          return;
        } else {
          return;  // drop: leaving the script ends the connection without a Close frame
        }
      }
      if (!stream_due(session, streaming)) return;
    }
  }

  // Without a code the plain close is used and the reason is not sent.
  static void close_with(WsSession& session, const OwrxSimClose& close) {
    close.code ? session.close(*close.code, close.reason) : session.close();
  }

  // Sends every line and audio message whose time has come; false when the connection is gone.
  bool stream_due(WsSession& session, Streaming& streaming) {
    // Taken once, so a late loop catches up to this moment and then returns to reading.
    const auto now = Clock::now();
    if (auto& w = streaming.waterfall; w && w->running()) {
      while (!streaming.stalled && w->next_due() <= now) {
        if (!session.send_binary(w->next())) return false;
      }
    }
    if (auto& a = streaming.audio; a && a->running()) {
      // next() may end the clip, so running is checked again before each message.
      while (!streaming.stalled && a->running() && a->next_due() <= now) {
        if (!session.send_binary(a->next())) return false;
        ++streaming.audio_sent;
        {
          // Locks for the counters alone, after the message has been sent.
          std::lock_guard lock(mutex);
          ++audio_messages;
          audio_samples += a->last_samples();
        }
        // Messages 5, 10, 15 and so on are followed by the power of the audio just sent, as a
        // linear value and not in dB.
        if (streaming.audio_sent % kSmeterEvery == 0) {
          session.send_text(util::to_text(Json{{"type", "smeter"}, {"value", a->last_power()}}));
        }
        if (options.stall_after && streaming.audio_sent >= *options.stall_after) {
          streaming.stalled = true;
          log(fmt::format("stream stalled after {} audio messages", streaming.audio_sent));
        }
      }
    }
    return true;
  }

  // Answers one text from the client; false when the connection is to end.
  bool received_text(WsSession& session, Connection& self, Streaming& streaming, const std::string& text) {
    // Only the start is compared, so a client may add its own details after it.
    const bool greeting = text.starts_with(kClientGreeting);
    {
      std::lock_guard lock(mutex);
      received.push_back(text);
      // Whoever sees the greeting recorded may already address this client.
      if (greeting) self.greeted = true;
    }
    changed.notify_all();
    if (greeting) return greeted(session, self, streaming, text);
    // A silent server still records texts and marks greetings, but answers nothing.
    if (options.silent) return true;
    // Parsing without exceptions: malformed text gives a value that is not an object and is
    // ignored.
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return true;
    const std::string_view type = util::json_string(message, "type");
    const auto params = message.find("params");
    const bool has_params = params != message.end();
    if (type == "connectionproperties") {
      log(fmt::format("connection properties {}", has_params ? util::to_text(*params) : "none"));
    } else if (type == "dspcontrol") {
      // One message may carry both settings and an action; the settings are stored first.
      if (has_params) {
        keep_dsp(*params);
        log(fmt::format("dsp {}", util::to_text(*params)));
      }
      if (util::json_string(message, "action") == "start") {
        {
          std::lock_guard lock(mutex);
          // Counts repeated starts, and starts when there is no audio to play.
          ++dsp.starts;
        }
        if (streaming.audio) {
          streaming.audio->start(Clock::now());
          log("audio started");
        }
      }
    } else if (type == "selectprofile" && has_params) {
      select_profile(std::string(util::json_string(*params, "profile")));
    }
    return true;
  }

  // Answers a greeting; false ends the connection. Audio is not started here, since it waits for
  // the client's "start".
  bool greeted(WsSession& session, Connection& self, Streaming& streaming, const std::string& text) {
    log(fmt::format("greeting: {}", text));
    if (options.silent) return true;
    Json clients;
    std::vector<std::string> announcements;
    {
      std::lock_guard lock(mutex);
      // This client is already marked, so it is in the count: a second listener makes it 2. The
      // others learn that through their outboxes, this one through its announcements.
      clients = clients_message();
      enqueue_greeted(TextOrder{util::to_text(clients)}, &self);
      // Built under the same lock. A profile change after it queues a newer configuration, which
      // is sent after these announcements.
      announcements.push_back(util::to_text(config_message()));
    }
    // Comes before the server's own greeting, so the client sees a close and no reply, though the
    // other listeners have been told of it.
    if (options.close_after_greeting) {
      log("closing after the greeting");
      close_with(session, *options.close_after_greeting);
      return false;
    }
    // The listener count comes before the profiles and the name: a client that has what it needs
    // once it knows those would otherwise never see it.
    announcements.push_back(util::to_text(clients));
    if (options.send_profiles) announcements.push_back(util::to_text(profiles_message()));
    if (options.receiver_name) announcements.push_back(util::to_text(details_message()));
    if (!session.send_text(kServerGreeting)) return false;
    for (const auto& a : announcements) {
      if (!session.send_text(a)) return false;
    }
    // A repeated greeting brings the announcements again but leaves the waterfall's pace alone.
    if (streaming.waterfall && !streaming.waterfall->running()) streaming.waterfall->start(Clock::now());
    return true;
  }

  // Merges the settings: {"low_cut": 300} changes that one value and keeps the mode and the rest.
  void keep_dsp(const Json& params) {
    if (!params.is_object()) return;
    std::lock_guard lock(mutex);
    if (const auto it = params.find("mod"); it != params.end() && it->is_string()) dsp.mod = it->get<std::string>();
    take_number(params, "offset_freq", dsp.offset_freq);
    take_number(params, "low_cut", dsp.low_cut);
    take_number(params, "high_cut", dsp.high_cut);
    take_number(params, "squelch_level", dsp.squelch_level);
  }

  void select_profile(const std::string& key) {
    std::lock_guard lock(mutex);
    const auto it = std::find_if(options.profiles.begin(), options.profiles.end(),
                                 [&](const OwrxSimProfile& p) { return profile_key(p) == key; });
    // An unknown key changes nothing, and the client gets no reply.
    if (it == options.profiles.end()) {
      log(fmt::format("selectprofile {}: no such profile", key));
      return;
    }
    active = static_cast<std::size_t>(it - options.profiles.begin());
    const double half = it->samp_rate / 2.0;
    log(fmt::format("selectprofile {}: now {} ({:.3f}-{:.3f} MHz)", key, it->name,
                    (it->center_freq - half) / 1e6, (it->center_freq + half) / 1e6));
    // A new profile restarts the DSP chain of every listener, who all learn the new configuration.
    enqueue_greeted(TextOrder{util::to_text(config_message())});
    enqueue_greeted(NewBlockOrder{});
  }
};

// The State is filled completely before the first server is made, because a client may connect at
// once.
OwrxSim::OwrxSim(OwrxSimOptions options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.options = std::move(options);
  s.active = s.options.active_profile;
  if (s.options.audio) {
    const auto& a = *s.options.audio;
    s.pcm = to_pcm16(resample(a.samples, a.sample_rate, a.rate));
  }
  WsServerOptions plain;
  plain.address = s.options.address;
  plain.port = s.options.port;
  // The script holds its own share of the State, which therefore lives as long as any copy of the
  // script.
  const auto script = [state = state_](WsSession& session) { state->run(session); };
  server_ = std::make_unique<WsServer>(script, plain);
  // Both servers run the same script on one State, so plain and TLS clients share the active
  // profile, counters and orders.
  if (s.options.tls) {
    WsServerOptions tls;
    tls.address = s.options.address;
    tls.port = s.options.tls->port;
    tls.tls = true;
    tls.cert_pem = s.options.tls->cert_pem;
    tls.key_pem = s.options.tls->key_pem;
    tls_server_ = std::make_unique<WsServer>(script, tls);
  }
}

OwrxSim::~OwrxSim() = default;

uint16_t OwrxSim::port() const { return server_->port(); }
uint16_t OwrxSim::tls_port() const { return tls_server_ ? tls_server_->port() : 0; }

std::vector<std::string> OwrxSim::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<std::string> OwrxSim::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

// Checks again when a text arrives or a connection opens or ends; at the timeout it returns the
// last verdict. The test runs with the mutex held, so it must judge by the list it is given and
// not call the locking methods.
bool OwrxSim::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->received); });
}

// Includes clients that have not greeted, unlike the count sent to the listeners.
int OwrxSim::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->connections.size());
}

// The key in the form clients select by, or an empty string when the index is outside the list.
std::string OwrxSim::active_profile() const {
  std::lock_guard lock(state_->mutex);
  const auto& profiles = state_->options.profiles;
  return state_->active < profiles.size() ? state_->profile_key(profiles[state_->active]) : std::string();
}

OwrxSimDsp OwrxSim::dsp() const {
  std::lock_guard lock(state_->mutex);
  return state_->dsp;
}

uint64_t OwrxSim::audio_messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->audio_messages;
}

// Summed over all connections. With ADPCM these are samples taken from the clip, some of which may
// still wait as unsent bytes.
uint64_t OwrxSim::audio_samples() const {
  std::lock_guard lock(state_->mutex);
  return state_->audio_samples;
}

// Returns once the text is queued for the clients that have greeted; later ones do not get it.
// Each connection sends it on its next pass.
void OwrxSim::send_text(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->enqueue_greeted(TextOrder{std::move(text)});
}

void OwrxSim::send_binary(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->enqueue_greeted(BinaryOrder{std::move(bytes)});
}

// Orders queued earlier are still carried out; those behind the close are dropped with the
// connection.
void OwrxSim::close(std::optional<uint16_t> code, std::string reason) {
  std::lock_guard lock(state_->mutex);
  state_->enqueue_greeted(CloseOrder{OwrxSimClose{code, std::move(reason)}});
}

// Ends the connections of greeted clients without a Close frame, as a lost link would look.
void OwrxSim::drop() {
  std::lock_guard lock(state_->mutex);
  state_->enqueue_greeted(DropOrder{});
}

}  // namespace corvid::testing
