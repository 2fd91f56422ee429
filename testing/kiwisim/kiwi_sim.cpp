#include "corvid/testing/kiwi_sim.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

namespace corvid::testing {
namespace {

struct Frame {
  std::string bytes;
};
struct CloseOrder {
  std::optional<uint16_t> code;
  std::string reason;
};
struct DropOrder {};
using Order = std::variant<Frame, CloseOrder, DropOrder>;

struct Stream {
  std::string name;
  std::deque<Order> outbox;
};

// "/kiwi/<digits>/SND" -> "SND"; "" for anything else.
std::string stream_of(std::string_view target) {
  constexpr std::string_view prefix = "/kiwi/";
  if (!target.starts_with(prefix)) return {};
  target.remove_prefix(prefix.size());
  const auto slash = target.find('/');
  if (slash == 0 || slash == std::string_view::npos) return {};
  for (char c : target.substr(0, slash)) {
    if (c < '0' || c > '9') return {};
  }
  const auto name = target.substr(slash + 1);
  return name == "SND" || name == "W/F" ? std::string(name) : std::string();
}

std::string msg_frame(std::string_view text) { return "MSG " + std::string(text); }

}  // namespace

struct KiwiSim::State {
  KiwiSimOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<KiwiCommand> commands;
  std::vector<std::string> targets;
  std::list<Stream> streams;

  void enqueue(std::string_view stream, const Order& order) {
    std::lock_guard lock(mutex);
    for (auto& s : streams) {
      if (s.name == stream) s.outbox.push_back(order);
    }
  }

  void run(WsSession& session) {
    const std::string name = stream_of(session.target());
    if (name.empty()) {
      session.close(1008, "unknown stream");
      return;
    }
    std::list<Stream>::iterator self;
    {
      std::lock_guard lock(mutex);
      targets.push_back(session.target());
      self = streams.insert(streams.end(), Stream{name, {}});
    }
    changed.notify_all();
    serve(session, *self);
    {
      std::lock_guard lock(mutex);
      streams.erase(self);
    }
    changed.notify_all();
  }

  void serve(WsSession& session, Stream& self) {
    while (session.open()) {
      if (auto msg = session.read(std::chrono::milliseconds(10))) {
        if (msg->kind == WsMessage::Kind::Close) return;
        if (msg->kind == WsMessage::Kind::Text) received(session, self, msg->data);
      }
      std::deque<Order> due;
      {
        std::lock_guard lock(mutex);
        due.swap(self.outbox);
      }
      for (auto& order : due) {
        if (auto* frame = std::get_if<Frame>(&order)) {
          session.send_binary(frame->bytes);
        } else if (auto* close = std::get_if<CloseOrder>(&order)) {
          close->code ? session.close(*close->code, close->reason) : session.close();
          return;
        } else {
          return;  // drop: leaving the script ends the connection without a Close frame
        }
      }
    }
  }

  void received(WsSession& session, const Stream& self, const std::string& text) {
    {
      std::lock_guard lock(mutex);
      commands.push_back({self.name, text});
    }
    changed.notify_all();
    if (!text.starts_with("SET auth") || !options.auth_reply) return;
    session.send_binary(msg_frame(*options.auth_reply));
    if (self.name == "SND" && *options.auth_reply == "badp=0") {
      for (const auto& greeting : options.sound_greeting) session.send_binary(msg_frame(greeting));
    }
  }
};

KiwiSim::KiwiSim(KiwiSimOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  WsServerOptions server_options;
  server_options.address = state_->options.address;
  server_ = std::make_unique<WsServer>([state = state_](WsSession& s) { state->run(s); },
                                       server_options);
}

KiwiSim::~KiwiSim() = default;

uint16_t KiwiSim::port() const { return server_->port(); }

std::vector<KiwiCommand> KiwiSim::commands() const {
  std::lock_guard lock(state_->mutex);
  return state_->commands;
}

std::vector<std::string> KiwiSim::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

bool KiwiSim::wait_for(const std::function<bool(const std::vector<KiwiCommand>&)>& done,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->commands); });
}

int KiwiSim::open_streams(std::string_view stream) const {
  std::lock_guard lock(state_->mutex);
  int n = 0;
  for (const auto& s : state_->streams) n += s.name == stream;
  return n;
}

void KiwiSim::send_msg(std::string_view stream, std::string_view text) {
  state_->enqueue(stream, Frame{msg_frame(text)});
}

void KiwiSim::send_snd(std::span<const int16_t> samples, uint32_t seq, uint16_t smeter) {
  state_->enqueue("SND", Frame{snd_frame(samples, seq, smeter)});
}

void KiwiSim::send_wf(std::span<const uint8_t> bins, uint32_t seq) {
  std::string frame = "W/F";
  frame.resize(15, '\0');  // header the client does not interpret
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>((seq >> (8 * i)) & 0xff);
  frame.append(reinterpret_cast<const char*>(bins.data()), bins.size());
  state_->enqueue("W/F", Frame{std::move(frame)});
}

void KiwiSim::send_binary(std::string_view stream, std::string bytes) {
  state_->enqueue(stream, Frame{std::move(bytes)});
}

void KiwiSim::close(std::string_view stream, std::optional<uint16_t> code, std::string reason) {
  state_->enqueue(stream, CloseOrder{code, std::move(reason)});
}

void KiwiSim::drop(std::string_view stream) { state_->enqueue(stream, DropOrder{}); }

std::string KiwiSim::snd_frame(std::span<const int16_t> samples, uint32_t seq, uint16_t smeter) {
  std::string frame = "SND";
  frame.push_back('\0');  // flags
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  frame.push_back(static_cast<char>(smeter >> 8));
  frame.push_back(static_cast<char>(smeter & 0xff));
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    frame.push_back(static_cast<char>(u >> 8));
    frame.push_back(static_cast<char>(u & 0xff));
  }
  return frame;
}

}  // namespace corvid::testing
