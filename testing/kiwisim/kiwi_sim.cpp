/*
 * Answers clients the way a KiwiSDR does over WebSocket, for sound ("SND") and waterfall ("W/F")
 * streams. WsServer runs State::run on a thread for each connection; run registers the stream, and
 * serve then loops over three steps: read a client message, carry out queued orders, send the
 * frames that are due. Calls such as send_msg or drop do not touch a connection themselves: they
 * put an order into the stream's outbox under State::mutex, and the stream's own thread acts on
 * it. Audio and waterfall start only once a "SET auth" command has been answered with "badp=0".
 */
#include "corvid/testing/kiwi_sim.hpp"

#include "corvid/testing/sim_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

namespace corvid::testing {
namespace {

using Clock = SimClock;

struct Frame {
  std::string bytes;
};
struct CloseOrder {
  // Without a code the Close frame goes out empty and `reason` is not used.
  std::optional<uint16_t> code;
  std::string reason;
};
struct DropOrder {};
struct SkipOrder {
  uint32_t frames;
};
struct SequenceOrder {
  uint32_t seq;
};
using Order = std::variant<Frame, CloseOrder, DropOrder, SkipOrder, SequenceOrder>;

// One open connection. `name` is fixed before the stream enters State::streams, so it may be read
// without the lock; `outbox` is filled by other threads and needs State::mutex.
struct Stream {
  std::string name;
  std::deque<Order> outbox;
};

// "/kiwi/<digits>/SND" -> "SND"; "" for anything else.
std::string stream_of(std::string_view target) {
  constexpr std::string_view prefix = "/kiwi/";
  if (!target.starts_with(prefix)) return {};
  target.remove_prefix(prefix.size());
  // Splitting at the first slash after the digits keeps "W/F" whole: "/kiwi/123/W/F" leaves
  // "123/W/F", digits "123" and name "W/F". A slash at position 0 means there were no digits.
  const auto slash = target.find('/');
  if (slash == 0 || slash == std::string_view::npos) return {};
  for (char c : target.substr(0, slash)) {
    if (c < '0' || c > '9') return {};
  }
  const auto name = target.substr(slash + 1);
  return name == "SND" || name == "W/F" ? std::string(name) : std::string();
}

std::string msg_frame(std::string_view text) { return "MSG " + std::string(text); }

std::string wf_frame(std::span<const uint8_t> bins, uint32_t seq) {
  std::string frame = "W/F";
  frame.resize(15, '\0');  // header the client does not interpret
  // The sequence number goes into bytes 4 to 7, lowest byte first; the bins begin at byte 15.
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>((seq >> (8 * i)) & 0xff);
  frame.append(reinterpret_cast<const char*>(bins.data()), bins.size());
  return frame;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  // The whole text has to be used up, so "300x", "x", an empty text and a value too large for T
  // all give nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "SET mod=cw low_cut=300 high_cut=700 freq=14074.000"; nullopt unless all four are there.
std::optional<KiwiTuning> parse_tuning(std::string_view text) {
  if (!text.starts_with("SET mod=")) return std::nullopt;
  // Only "SET " is removed, so that "mod=..." is parsed as a token like the others. Tokens may
  // follow in another order, unknown keys are ignored, and the last of a repeated key counts.
  text.remove_prefix(4);
  KiwiTuning t;
  std::optional<int> low, high;
  std::optional<double> freq;
  bool mode = false;
  while (!text.empty()) {
    const auto space = text.find(' ');
    const auto token = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    const auto eq = token.find('=');
    // An empty token from a double space ends up here too.
    if (eq == std::string_view::npos) continue;
    const auto key = token.substr(0, eq);
    const auto value = token.substr(eq + 1);
    if (key == "mod") {
      t.mode = std::string(value);
      mode = true;
    } else if (key == "low_cut") {
      // A malformed value leaves the optional empty, which makes the whole command fail the check
      // after the loop.
      low = number<int>(value);
    } else if (key == "high_cut") {
      high = number<int>(value);
    } else if (key == "freq") {
      freq = number<double>(value);
    }
  }
  if (!mode || !low || !high || !freq) return std::nullopt;
  t.low_cut = *low;
  t.high_cut = *high;
  t.freq_khz = *freq;
  return t;
}

// Real-time SND frames of one sound stream.
class AudioStreamer {
 public:
  explicit AudioStreamer(const KiwiAudio& audio) : audio_(audio), cursor_(audio.samples, audio.loop) {
    // Seconds between frames: 512 samples at 12000 Hz and speed 1 give 42.7 ms, at speed 4 a
    // quarter of that. Zero sizes, zero rates and speeds not above 0 are replaced by 1, so the
    // division stays defined.
    const double per_frame = static_cast<double>(std::max<std::size_t>(audio.frame_samples, 1)) /
                             (static_cast<double>(std::max<uint32_t>(audio.rate, 1)) *
                              (audio.speed > 0 ? audio.speed : 1.0));
    period_ = std::chrono::duration<double>(per_frame);
  }

  void start(Clock::time_point now) {
    // An empty clip never gets running, so no frame of it is ever due.
    if (audio_.samples.empty()) return;
    running_ = true;
    start_ = now;
    if (audio_.align_s && *audio_.align_s > 0.0) {
      const double rate = audio_.rate;
      const double align = *audio_.align_s;
      const double wall =
          audio_.wall_seconds
              ? audio_.wall_seconds()
              : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      // Samples of silence up to the next multiple of `align`: with align 15 and a wall clock of
      // 1007 s the multiple is 1020, so 13 s, or 156000 samples at 12000 Hz.
      const double lead = (std::ceil(wall / align) * align - wall) * rate;
      // Each pass is stretched to whole multiples of `align`, so the following pass is aligned as
      // well: a 20 s clip with align 15 takes 2 of them, 30 s.
      const double passes = std::ceil(static_cast<double>(audio_.samples.size()) / (align * rate));
      cursor_ = ClipCursor(audio_.samples, audio_.loop, static_cast<std::size_t>(std::lround(lead)),
                           static_cast<std::size_t>(std::lround(passes * align * rate)));
    }
  }
  bool running() const { return running_; }
  Clock::time_point next_due() const {
    // Counted from the start rather than from the previous frame, so late sends do not add up to a
    // drift.
    return start_ + std::chrono::duration_cast<Clock::duration>(period_ * static_cast<double>(index_));
  }
  void skip(uint32_t frames) { skip_ += frames; }
  void set_sequence(uint32_t seq) { seq_ = seq; }

  // The next frame's bytes, or nullopt when it is lost on the way; call only when running.
  std::optional<std::string> next() {
    cursor_.take(std::max<std::size_t>(audio_.frame_samples, 1), chunk_);
    // A lost frame still uses its time slot, its audio and its sequence number; the client sees a
    // gap in all three, as if the network had dropped it.
    ++index_;
    // Cleared while the last frame is still being returned, so callers have to check running()
    // again before the next call.
    if (cursor_.ended()) running_ = false;
    const uint32_t seq = seq_++;
    if (skip_ > 0) {
      --skip_;
      return std::nullopt;
    }
    const uint16_t smeter = audio_.smeter ? *audio_.smeter : KiwiSim::smeter_of(chunk_);
    return KiwiSim::snd_frame(chunk_, seq, smeter);
  }
  // Size of the chunk taken by the latest next(); the last frame of an unlooped clip can be
  // shorter than the others.
  std::size_t last_samples() const { return chunk_.size(); }

 private:
  // Refers to the audio in State::options, which has to outlive the streamer and stay unchanged
  // while it runs.
  const KiwiAudio& audio_;
  std::chrono::duration<double> period_{};
  bool running_ = false;
  Clock::time_point start_{};
  uint64_t index_ = 0;
  ClipCursor cursor_;
  uint32_t seq_ = 0;
  uint32_t skip_ = 0;
  std::vector<int16_t> chunk_;
};

// Waterfall lines of one W/F stream: a noise floor near -110 dBm with one steady carrier.
class WaterfallStreamer {
 public:
  WaterfallStreamer(std::chrono::milliseconds interval, std::size_t bins) : pace_(interval), bins_(bins) {}

  void start(Clock::time_point now) { pace_.start(now); }
  bool running() const { return pace_.running(); }
  Clock::time_point next_due() const { return pace_.next_due(); }

  std::string next() {
    pace_.advance();
    for (std::size_t i = 0; i < bins_.size(); ++i) {
      // The floor varies between 141 and 149, well below the carrier's 210.
      bins_[i] = static_cast<uint8_t>(141 + (noise_.next() % 9));
    }
    // The carrier sits a sixteenth of the width right of the middle: bin 144 of 256.
    if (!bins_.empty()) bins_[bins_.size() / 2 + bins_.size() / 16] = 210;
    return wf_frame(bins_, seq_++);
  }

 private:
  Pacer pace_;
  std::vector<uint8_t> bins_;
  uint32_t seq_ = 0;
  LineNoise noise_;
};

}  // namespace

// Shared by the session threads and the threads that use KiwiSim. `mutex` guards everything here
// but `options`, which is filled in before the server starts and only read afterwards. `changed`
// is notified when a command arrives and when a stream opens or ends.
struct KiwiSim::State {
  KiwiSimOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<KiwiCommand> commands;
  std::vector<std::string> targets;
  std::list<Stream> streams;
  std::optional<KiwiTuning> tuning;
  uint64_t frames_streamed = 0;
  uint64_t samples_streamed = 0;

  // Called without holding `mutex`, so a log callback may use KiwiSim's methods. It runs on the
  // session threads, and two streams can log at the same time.
  void log(const std::string& line) const { call_log(options.on_log, line); }

  void enqueue(std::string_view stream, const Order& order) {
    std::lock_guard lock(mutex);
    // Every open stream of that name gets its own copy. With none open the order is lost; it is
    // not kept for a later connection.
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
      // A list keeps `self` valid while other connections add and remove their streams, which
      // matters because serve works on the reference without holding the lock all the time.
      self = streams.insert(streams.end(), Stream{name, {}});
    }
    changed.notify_all();
    log(fmt::format("{} stream opened ({})", name, session.target()));
    serve(session, *self);
    {
      std::lock_guard lock(mutex);
      streams.erase(self);
    }
    changed.notify_all();
    log(fmt::format("{} stream ended", name));
  }

  // What a stream does besides answering: its audio or waterfall, once the login is accepted.
  struct Streaming {
    std::optional<AudioStreamer> audio;
    std::optional<WaterfallStreamer> waterfall;

    std::optional<Clock::time_point> next_due() const {
      std::optional<Clock::time_point> due;
      if (audio && audio->running()) due = audio->next_due();
      // The earlier of the two deadlines; nullopt when neither is running, so nothing is due.
      if (waterfall && waterfall->running()) due = earliest(due, waterfall->next_due());
      return due;
    }
  };

  void serve(WsSession& session, Stream& self) {
    Streaming streaming;
    if (self.name == "SND" && options.audio) streaming.audio.emplace(*options.audio);
    if (self.name == "W/F" && options.wf_interval) {
      streaming.waterfall.emplace(*options.wf_interval, options.wf_bins);
    }
    while (session.open()) {
      // The read waits no longer than the next frame allows. A nullopt is no reason to stop: it
      // also means that nothing came in time, and orders and frames still have to be seen to.
      if (auto msg = session.read(read_wait(streaming.next_due()))) {
        if (msg->kind == WsMessage::Kind::Close) return;
        if (msg->kind == WsMessage::Kind::Text) received(session, self, streaming, msg->data);
      }
      // Orders come before the due frames, so a skip or a sequence change already applies to the
      // next frame sent.
      for (auto& order : take_all(mutex, self.outbox)) {
        if (auto* frame = std::get_if<Frame>(&order)) {
          session.send_binary(frame->bytes);
        } else if (auto* close = std::get_if<CloseOrder>(&order)) {
          // Orders queued behind a close are discarded with the stream.
          close->code ? session.close(*close->code, close->reason) : session.close();
          return;
        } else if (auto* skip = std::get_if<SkipOrder>(&order)) {
          if (streaming.audio) streaming.audio->skip(skip->frames);
        } else if (auto* seq = std::get_if<SequenceOrder>(&order)) {
          if (streaming.audio) streaming.audio->set_sequence(seq->seq);
        } else {
          return;  // drop: leaving the script ends the connection without a Close frame
        }
      }
      if (!stream_due(session, streaming)) return;
    }
  }

  // Sends every frame whose time has come; false when the connection is gone.
  bool stream_due(WsSession& session, Streaming& streaming) {
    // One reading of the clock for the whole call: frames that are overdue go out in a burst, and
    // the loops end once they have caught up with this instant.
    const auto now = Clock::now();
    if (auto& a = streaming.audio; a && a->running()) {
      while (a->running() && a->next_due() <= now) {
        const auto frame = a->next();
        // A skipped frame is not counted in frames_streamed or samples_streamed.
        if (!frame) continue;
        if (!session.send_binary(*frame)) return false;
        // Taken only after the send, so a slow client does not block the other threads on the
        // mutex.
        std::lock_guard lock(mutex);
        ++frames_streamed;
        samples_streamed += a->last_samples();
      }
    }
    if (auto& w = streaming.waterfall; w && w->running()) {
      while (w->next_due() <= now) {
        if (!session.send_binary(w->next())) return false;
      }
    }
    return true;
  }

  void received(WsSession& session, const Stream& self, Streaming& streaming,
                const std::string& text) {
    // Each text is tried as a tuning command. One that does not parse is still recorded in
    // `commands` but leaves the previous tuning in place.
    auto tuned = parse_tuning(text);
    {
      std::lock_guard lock(mutex);
      commands.push_back({self.name, text});
      if (tuned) tuning = tuned;
    }
    changed.notify_all();
    if (tuned) {
      log(fmt::format("{} tuned to {:.3f} kHz, {} {}..{} Hz", self.name, tuned->freq_khz,
                      tuned->mode, tuned->low_cut, tuned->high_cut));
    }
    // Without an auth_reply the login is recorded and left unanswered, so nothing ever streams.
    if (!text.starts_with("SET auth") || !options.auth_reply) return;
    const std::string& reply = *options.auth_reply;
    log(fmt::format("{} login answered: {}", self.name, reply));
    session.send_binary(msg_frame(reply));
    if (reply != "badp=0") return;
    if (self.name == "SND") {
      // Sent before the streamers are started, so the client learns the rate before the first
      // audio frame.
      for (const auto& greeting : options.sound_greeting) session.send_binary(msg_frame(greeting));
    }
    // A repeated login does not restart what is already running.
    const auto now = Clock::now();
    if (streaming.audio && !streaming.audio->running()) streaming.audio->start(now);
    if (streaming.waterfall && !streaming.waterfall->running()) streaming.waterfall->start(now);
  }
};

KiwiSim::KiwiSim(KiwiSimOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  WsServerOptions server_options;
  server_options.address = state_->options.address;
  server_options.port = state_->options.port;
  // The script holds its own share of the state, so the state lives as long as a session can use
  // it. The options must be in place before this line, since a client may connect at once.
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
  // `done` runs with the mutex held: it must judge by the commands it is given and not call other
  // KiwiSim methods, which would lock the mutex again. On a timeout its last verdict is returned.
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
  // The caller chooses the sequence number; the streamer's own numbering and the streamed counters
  // are not affected.
  state_->enqueue("SND", Frame{snd_frame(samples, seq, smeter)});
}

void KiwiSim::send_wf(std::span<const uint8_t> bins, uint32_t seq) {
  state_->enqueue("W/F", Frame{wf_frame(bins, seq)});
}

void KiwiSim::send_binary(std::string_view stream, std::string bytes) {
  // Unlike send_msg, this adds no tag, so malformed frames can be sent too.
  state_->enqueue(stream, Frame{std::move(bytes)});
}

void KiwiSim::close(std::string_view stream, std::optional<uint16_t> code, std::string reason) {
  state_->enqueue(stream, CloseOrder{code, std::move(reason)});
}

void KiwiSim::drop(std::string_view stream) { state_->enqueue(stream, DropOrder{}); }

void KiwiSim::skip_frames(uint32_t frames) { state_->enqueue("SND", SkipOrder{frames}); }

void KiwiSim::set_sequence(uint32_t seq) { state_->enqueue("SND", SequenceOrder{seq}); }

uint64_t KiwiSim::frames_streamed() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames_streamed;
}

uint64_t KiwiSim::samples_streamed() const {
  std::lock_guard lock(state_->mutex);
  return state_->samples_streamed;
}

std::optional<KiwiTuning> KiwiSim::tuning() const {
  std::lock_guard lock(state_->mutex);
  // The last complete tuning from any stream; it stays after that stream has ended.
  return state_->tuning;
}

std::string KiwiSim::snd_frame(std::span<const int16_t> samples, uint32_t seq, uint16_t smeter) {
  std::string frame = "SND";
  frame.push_back('\0');  // flags
  // The byte orders differ within the frame: the sequence number has its lowest byte first, the
  // S-meter value and the samples their highest. Sequence 258 becomes 02 01 00 00, sample -2
  // becomes FF FE. The header takes 10 bytes.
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

void KiwiSim::flood(WsSession& s) {
  s.send_binary(std::string_view("MSG audio_rate=12000 sample_rate=12000.000"));
  const std::string message = snd_frame(std::vector<int16_t>(512, 1000), 7, 0);
  // No pacing: the same frame is sent as fast as the connection takes it, until a send fails
  // because the connection is gone or the server is stopping.
  while (s.send_binary(message)) {
  }
}

std::vector<std::string> KiwiSim::greeting(uint32_t rate, uint64_t bandwidth_hz) {
  // The texts carry no "MSG " tag; it is added when they are sent.
  return {fmt::format("audio_rate={} sample_rate={}.000", rate, rate),
          fmt::format("bandwidth={}", bandwidth_hz)};
}

KiwiSimOptions KiwiSim::playing(std::vector<int16_t> samples, uint32_t rate) {
  KiwiSimOptions options;
  options.audio.emplace();
  options.audio->samples = std::move(samples);
  options.audio->rate = rate;
  // Built from the same rate as the audio, so what the client is told matches what is played.
  options.sound_greeting = greeting(rate);
  return options;
}

uint16_t KiwiSim::smeter_of(std::span<const int16_t> samples) {
  double sum = 0.0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  // Silence has no logarithm, so it and an empty span give the lowest reading.
  if (samples.empty() || sum <= 0.0) return 0;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0;
  const double dbm = 20.0 * std::log10(rms) - 40.0;
  // Tenths of a dB above -127 dBm, with full scale at -40 dBm. A constant 1000 has an RMS of
  // 0.0305, which is -70.3 dBm and gives 567.
  return static_cast<uint16_t>(std::clamp(std::lround((dbm + 127.0) * 10.0), 0L, 1270L));
}

}  // namespace corvid::testing
