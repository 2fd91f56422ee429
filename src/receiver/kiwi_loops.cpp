/*
 * Runs the two streams of a KiwiSDR connection, sound and waterfall, each as a blocking loop on
 * its caller's thread. A pass of either loop drains the waiting commands, sends a keepalive when
 * one is due, then reads at most one message and acts on its tag. Login happens inside the loop:
 * the server's "badp=0" triggers the setup commands, and tuning or zoom changes that come earlier
 * are kept and sent with them. The loops share no state directly but meet in the status handle,
 * whose fields are touched under its mutex. A stop request or a closed command channel ends a loop
 * without error; failed sends, failed reads and a server close end it with a message.
 */
#include "corvid/receiver/kiwi_loops.hpp"

#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/kiwi.hpp"
#include "corvid/util/log.hpp"
#include "corvid/util/text.hpp"
#include "kiwi_frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace corvid::receiver {
namespace {

using Steady = std::chrono::steady_clock;
using stream::Drained;
using stream::kMaxZoom;
using stream::Outcome;

// The least time between keepalives; they are checked once per pass, so the real gap also includes
// the time a read takes.
constexpr auto kKeepAlive = std::chrono::seconds(1);
// A waterfall line is 1024 one-byte bins (uncompressed, as the login asks), and a receiver sends at
// most about 30 lines a second at its fastest speed. A frame with more bins counts as as many lines
// as its bins would fill, so that the flood guard holds the stream's bytes, not only its frames.
constexpr std::size_t kWaterfallLineBins = 1024;
constexpr uint32_t kWaterfallLineRate = 30;
// The ident travels percent-encoded, as the receiver's own web client sends it: a space or "="
// in an operator's name must not become another parameter of the command.
std::string ident_cmd(std::string_view ident) {
  std::string out = "SET ident_user=";
  // The byte must be unsigned: std::isalnum is undefined for negative values, and a UTF-8 byte has
  // to print as two hex digits. "A B=1" becomes "A%20B%3D1".
  for (const unsigned char c : ident) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

uint32_t rounded_rate(double hz) {
  const double r = std::round(hz);  // halves away from zero
  // Written as a negated test so that NaN, which fails every comparison, gives 0 just as negative
  // numbers do.
  if (!(r >= 0.0)) return 0;
  // Converting a double beyond the range of uint32_t is undefined, so large values, infinity
  // included, are capped first.
  return r > 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(r);
}

// Messages worth remembering as the likely cause of a later close. "bandwidth=" is announced in
// every session and would otherwise match "ban".
bool is_notable(std::string_view text) {
  std::string lower;
  for (std::string_view token : util::split_whitespace(text)) {
    if (token.starts_with("bandwidth=")) continue;
    // The space keeps neighbouring tokens apart, so that a word cannot be found across the join of
    // two.
    lower.append(token).push_back(' ');
  }
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // These match anywhere inside a token, so "ban" also finds "banned" and "inactiv" finds both
  // "inactive" and "inactivity".
  for (std::string_view word : {"limit", "exceed", "ban", "kick", "inactiv", "busy", "down=",
                                "redirect", "timeout"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Text messages fail this test whatever they contain, so both loops pass over them.
bool has_tag(const net::Message& msg, std::string_view tag) {
  return msg.kind == net::MessageKind::Binary && msg.data.starts_with(tag);
}

// Sends every command in order; the first failure ends the sequence.
Outcome send_all(KiwiConnection& conn, const EventCallback& on_event,
                 std::initializer_list<std::string> commands) {
  for (const auto& c : commands) {
    if (auto sent = kiwi_send(conn, on_event, c); !sent) return sent;
  }
  return {};
}

// The sound stream from the first message to the last. Several members are references into
// context_ and *sink_, so those two must stay declared before the members that refer to them, and
// the object must stay where it was built: a moved one would still refer to the old context.
class SoundLoop {
 public:
  // The context's shared parts are held for the whole run; the sink is the connection's own.
  SoundLoop(stream::LoopContext context, KiwiConnection conn, std::unique_ptr<stream::AudioSink> sink)
      : context_(std::move(context)), on_event_(context_.on_event), status_(context_.status),
        params_(context_.params), conn_(std::move(conn)), sink_(std::move(sink)), chain_(*sink_),
        skeleton_(context_, fmt::format("KiwiSDR {}:{}", params_.host, params_.port)) {
    // read_sound_frame clears this buffer without giving up its capacity, so frames of up to 2048
    // samples cause no allocation.
    samples_.reserve(2048);
  }

  // Success means the loop was stopped or its command channel was closed; every other way out
  // carries a message for the user. One message is read per pass, so commands are looked at
  // between any two frames.
  Outcome run() {
    while (!skeleton_.stopping()) {
      auto drained = skeleton_.drain(&chain_, [this](const RadioCmd& cmd) { return command(cmd); });
      if (!drained) return std::unexpected(std::move(drained.error()));
      if (*drained == Drained::Disconnected) return {};
      if (Steady::now() - keepalive_ > kKeepAlive) {
        if (auto sent = kiwi_send(conn_, on_event_, "SET keepalive"); !sent) return sent;
        keepalive_ = Steady::now();
      }
      auto got = kiwi_read(conn_);
      if (!got) return std::unexpected(got.error());
      // The read succeeded but brought no message. This is where a silent server is noticed, and
      // the chain still gets its tick so that it does not depend on traffic.
      if (!got->has_value()) {
        if (auto quiet = skeleton_.check_silence(); !quiet) return quiet;
        chain_.tick();
        continue;
      }
      // Any message counts as a sign of life, including kinds that the code below ignores.
      skeleton_.heard();
      const net::Message& msg = **got;
      if (msg.kind == net::MessageKind::Close) return std::unexpected(close_error(msg));
      if (has_tag(msg, "SND")) {
        if (auto taken = sound_frame(msg.data); !taken) return taken;
      } else if (has_tag(msg, "MSG")) {
        if (auto handled = server_message(msg.data); !handled) return handled;
      }
      chain_.tick();
    }
    conn_.close();
    return {};
  }

 private:
  // The loop's part of a command, after the sink has taken its own: tuning and raw SET commands
  // reach the server once logged in.
  Outcome command(const RadioCmd& cmd) {
    // A tune that comes before login is not lost: the chain has already taken it, and the login
    // sends current_tune(). A raw command is dropped at this stage.
    if (!logged_in_) return {};
    if (std::holds_alternative<cmd::Tune>(cmd)) return kiwi_send(conn_, on_event_, current_tune());
    // Raw text without the exact prefix "SET " is ignored and still reported as success, so a
    // mistyped command does not end the stream.
    if (const auto* raw = std::get_if<cmd::Raw>(&cmd); raw && raw->text.starts_with("SET ")) {
      return kiwi_send(conn_, on_event_, raw->text);
    }
    return {};
  }

  // Reads the chain rather than params_, so that a login after a retune sends the present tuning
  // and not the one the connection started with.
  std::string current_tune() const {
    return tune_cmd(chain_.mode(), chain_.lo_cut(), chain_.hi_cut(), chain_.freq_khz());
  }

  // A frame too short to carry an S-meter is dropped; a flood ends the stream.
  Outcome sound_frame(std::string_view frame) {
    const auto header = read_sound_frame(frame, samples_);
    if (!header) return {};
    const uint32_t seq = header->seq;
    if (last_seq_) {
      // Unsigned subtraction keeps the gap right when the counter wraps: from 4294967295 to 1 the
      // gap is 2, so one frame was lost.
      const uint32_t gap = seq - *last_seq_;  // modulo 2^32
      // A gap of 1 is the normal next frame and 0 a repeat. A step backwards wraps to a huge
      // number and, like a jump of 1000 or more, is taken as a new count rather than as loss. From
      // 10 to 14 the gap is 4, so 3 frames are missing.
      if (gap >= 2 && gap <= 999) {
        const uint32_t lost = gap - 1;
        util::logger(util::kLogReceiver)
            ->warn("kiwi audio: {} frame(s) lost (seq {} → {})", lost, *last_seq_, seq);
        lost_total_ += lost;
        std::lock_guard lock(status_->mutex);
        status_->status.audio_drops = lost_total_;
      }
    }
    // Set after jumps and repeats too, so that the next gap is measured from the newest frame.
    last_seq_ = seq;
    // Counted before the push, so a frame that breaks the limit ends the stream without reaching
    // the chain.
    if (auto counted = skeleton_.count_audio(samples_.size(), rate_); !counted) return counted;
    chain_.push(samples_, true, header->smeter_db);
    return {};
  }

  const std::string& who() const { return skeleton_.who(); }

  // A rate the server announces must be one a receiver can send; `text` is the announcement.
  Outcome take_rate(uint32_t rate, std::string_view text) {
    // Checked before rate_ changes, so an impossible rate reaches neither the chain nor a reply;
    // the error travels up through server_message and ends the run.
    if (!stream::audio_rate_possible(rate)) {
      return std::unexpected(fmt::format("{} announced an audio rate of {} Hz, outside {} to {} Hz",
                                         who(), text, stream::kMinAudioRate, stream::kMaxAudioRate));
    }
    rate_ = rate;
    return {};
  }

  Outcome server_message(std::string_view frame) {
    // Skips the three-byte "MSG" tag; has_tag has already made sure it is there.
    const std::string text = kiwi_msg_text(frame.substr(3));
    // Sent before the message is judged, so that listeners also see one that ends the connection.
    emit(on_event_, event::kMsg, Json(text));
    if (is_notable(text)) {
      util::logger(util::kLogReceiver)
          ->info("kiwi {}:{} says: {}", params_.host, params_.port, text);
      // The latest notable message replaces earlier ones, since close_error can quote just one.
      notable_ = text;
    }
    if (auto handled = handle_msg(text, *status_); !handled) return handled;
    // Each kind of announcement counts once per message, the first of its kind: a message that
    // repeats one a hundred thousand times must not make as many logins or replies.
    bool audio_rate_seen = false, sample_rate_seen = false, login_seen = false;
    // Tokens act in the order they arrive, so a rate ahead of "badp=0" in the same message is
    // already in the login's "SET AR OK". When both kinds of rate appear, the later one stands.
    for (std::string_view token : util::split_whitespace(text)) {
      if (token.size() >= 11 && token.starts_with("audio_rate=")) {
        if (std::exchange(audio_rate_seen, true)) continue;
        const std::string_view text = token.substr(11);
        if (const auto hz = util::parse_double(text)) {
          if (auto taken = take_rate(rounded_rate(*hz), text); !taken) return taken;
        } else {
          // An unreadable audio_rate falls back to the default, whereas an unreadable sample_rate
          // below leaves rate_ as it was.
          rate_ = dsp::kReceiverAudioRate;
        }
        // Before login no reply is due here, as the login sequence carries the rate itself.
        if (logged_in_) {
          if (auto sent = kiwi_send(conn_, on_event_, fmt::format("SET AR OK in={} out=44100", rate_));
              !sent) {
            return sent;
          }
        }
      } else if (token.size() >= 12 && token.starts_with("sample_rate=")) {
        // std::exchange returns the old flag while setting it, so the first token passes and
        // repeats are skipped.
        if (std::exchange(sample_rate_seen, true)) continue;
        const std::string_view text = token.substr(12);
        if (const auto hz = util::parse_double(text)) {
          if (auto taken = take_rate(rounded_rate(*hz), text); !taken) return taken;
        }
      } else if (token == "badp=0") {
        if (std::exchange(login_seen, true)) continue;
        auto sent = send_all(conn_, on_event_,
                             {ident_cmd(params_.ident), fmt::format("SET AR OK in={} out=44100", rate_),
                              current_tune(),
                              "SET agc=1 hang=0 thresh=-100 slope=6 decay=1000 manGain=50",
                              "SET compression=0", "SET squelch=0 max=0", "SET gen=0 mix=-1",
                              "SET keepalive"});
        if (!sent) return sent;
        keepalive_ = Steady::now();
        // Set once all the login commands have gone out; from here on command() writes to the
        // server.
        logged_in_ = true;
      }
    }
    // Done after the whole message, so the chain sees the final rate rather than each one on the
    // way. With "audio_rate=12000 sample_rate=12001.1" it is told 12001 alone.
    chain_.set_rate(rate_);
    return {};
  }

  // The server's own close reason comes first, then the last notable message; with neither, the
  // text names just the host and port. A close code without a reason is not shown.
  std::string close_error(const net::Message& msg) const {
    std::string suffix;
    if (msg.close && !msg.close->reason.empty()) {
      suffix = fmt::format(" ({} {})", msg.close->code, msg.close->reason);
    } else if (notable_) {
      suffix = fmt::format(" ({})", *notable_);
    }
    return fmt::format("KiwiSDR {}:{} closed the connection{}", params_.host, params_.port, suffix);
  }

  stream::LoopContext context_;
  const EventCallback& on_event_;  // of context_
  const StatusHandle& status_;     // of context_
  const StartParams& params_;      // of context_
  KiwiConnection conn_;
  std::unique_ptr<stream::AudioSink> sink_;
  stream::AudioSink& chain_;  // *sink_
  stream::LoopSkeleton skeleton_;
  // Holds the default until the server announces a rate.
  uint32_t rate_ = dsp::kReceiverAudioRate;
  std::vector<float> samples_;
  Steady::time_point keepalive_ = Steady::now();
  bool logged_in_ = false;
  // Empty until the first frame, whose number may be anything and must not count as a gap.
  std::optional<uint32_t> last_seq_;
  uint32_t lost_total_ = 0;
  std::optional<std::string> notable_;
};

}  // namespace

// Three decimals of a kHz value keep the frequency to 1 Hz: 7074 is sent as "freq=7074.000".
std::string tune_cmd(std::string_view mode, int32_t lo_cut, int32_t hi_cut, double freq_khz) {
  return fmt::format("SET mod={} low_cut={} high_cut={} freq={:.3f}", mode, lo_cut, hi_cut, freq_khz);
}

std::expected<void, std::string> snd_loop(stream::LoopContext context) {
  auto conn = kiwi_connect_to(context.params.host, context.params.port, kSoundStream,
                              context.params.password, context.on_event, stream::kConnectTimeout);
  if (!conn) return std::unexpected(conn.error());
  // Called after the connection stands, so a failed connect builds no sink, and before the context
  // is moved away below.
  auto sink = context.make_sink();
  // Gives the chain a rate to work with until the first server message sets the announced one.
  sink->set_rate(12000);
  SoundLoop loop(std::move(context), std::move(*conn), std::move(sink));
  return loop.run();
}

// Follows the same pattern as the sound loop, without a sink. The references below point into the
// context parameter, which lives until the function returns, so it must not be moved from here.
std::expected<void, std::string> wf_loop(stream::LoopContext context) {
  const StartParams& params = context.params;
  const EventCallback& on_event = context.on_event;
  const StatusHandle& status = context.status;
  auto opened = kiwi_connect_to(params.host, params.port, kWaterfallStream, params.password,
                                on_event, stream::kConnectTimeout);
  if (!opened) return std::unexpected(opened.error());
  KiwiConnection& conn = *opened;
  stream::LoopSkeleton skeleton(context, fmt::format("KiwiSDR {}:{} waterfall", params.host, params.port));
  uint8_t zoom = params.wf_zoom;
  double cf_khz = params.freq_khz;
  uint64_t frames = 0;
  auto keepalive = Steady::now();
  bool logged_in = false;
  // Captures by reference, so it formats whatever zoom and centre hold at the time of the call.
  const auto zoom_cmd = [&] { return fmt::format("SET zoom={} cf={:.3f}", zoom, cf_khz); };
  // Only the waterfall command concerns this stream; the others are dropped.
  const auto command = [&](const RadioCmd& cmd) -> Outcome {
    const auto* wf = std::get_if<cmd::Waterfall>(&cmd);
    if (!wf) return {};
    zoom = std::min(wf->zoom, kMaxZoom);
    cf_khz = wf->cf_khz;
    // Before login the new view is just remembered; the login sequence then sends it through
    // zoom_cmd().
    if (logged_in) {
      if (auto sent = kiwi_send(conn, on_event, zoom_cmd()); !sent) return sent;
    }
    // Reached after a successful send or before login, so a failed send leaves the old view in the
    // status.
    std::lock_guard lock(status->mutex);
    status->status.wf_zoom = zoom;
    status->status.wf_cf_khz = cf_khz;
    return {};
  };

  while (!skeleton.stopping()) {
    auto drained = skeleton.drain(nullptr, command);
    if (!drained) return std::unexpected(std::move(drained.error()));
    if (*drained == Drained::Disconnected) return {};
    if (Steady::now() - keepalive > kKeepAlive) {
      if (auto sent = kiwi_send(conn, on_event, "SET keepalive"); !sent) return sent;
      keepalive = Steady::now();
    }
    auto got = kiwi_read(conn);
    if (!got) return std::unexpected(got.error());
    if (!got->has_value()) continue;
    const net::Message& msg = **got;
    if (msg.kind == net::MessageKind::Close) return std::unexpected("waterfall stream closed");
    if (has_tag(msg, "W/F")) {
      const auto bins = waterfall_bins(msg.data);
      if (!bins) continue;
      // Rounds up: 1024 bins count as 1 line and 1025 as 2. An empty frame still counts as 1, so a
      // flood of empty frames is held back too.
      const std::size_t lines = std::max<std::size_t>(1, (bins->size() + kWaterfallLineBins - 1) / kWaterfallLineBins);
      if (auto counted = skeleton.count_lines(lines, kWaterfallLineRate); !counted) return counted;
      double max_freq_khz;
      {
        // The lock covers just this read and is released before the event goes out, so the
        // callback does not run while it is held.
        std::lock_guard lock(status->mutex);
        max_freq_khz = status->status.max_freq_khz;
      }
      ++frames;
      // Zoom and centre are the last ones requested, not read from the frame, and seq is this
      // loop's own count starting at 1. The span halves with each zoom step: 30000 kHz at zoom 3
      // gives 3750 kHz.
      emit(on_event, event::kWaterfall,
           Json{{"bins", b64(*bins)},
                {"zoom", zoom},
                {"cf_khz", cf_khz},
                {"span_khz", max_freq_khz / std::pow(2.0, zoom)},
                {"seq", frames}});
    } else if (has_tag(msg, "MSG")) {
      const std::string text = kiwi_msg_text(std::string_view(msg.data).substr(3));
      if (auto handled = handle_msg(text, *status); !handled) return handled;
      const auto tokens = util::split_whitespace(text);
      // Compares whole tokens, so a longer token that merely contains "badp=0" does not start the
      // login.
      if (std::find(tokens.begin(), tokens.end(), "badp=0") != tokens.end()) {
        auto sent = send_all(conn, on_event,
                             {ident_cmd(params.ident), zoom_cmd(), "SET maxdb=0 mindb=-110",
                              "SET wf_comp=0", "SET interp=13", "SET wf_speed=4",
                              "SET keepalive"});
        if (!sent) return sent;
        keepalive = Steady::now();
        logged_in = true;
      }
    }
  }
  conn.close();
  return {};
}

}  // namespace corvid::receiver
