#include "corvid/openwebrx/loop.hpp"

#include "corvid/openwebrx/connection.hpp"
#include "corvid/openwebrx/decimator4.hpp"
#include "corvid/openwebrx/ima_adpcm.hpp"
#include "corvid/openwebrx/server.hpp"
#include "corvid/openwebrx/waterfall.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/util/log.hpp"
#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvid::openwebrx {
namespace {

using namespace std::chrono_literals;
using receiver::emit;
using stream::Drained;
using stream::kMaxZoom;
using stream::Outcome;
using util::Json;
using Instant = util::Clock::Instant;

// The greeting of OpenWebRX's own web client.
constexpr std::string_view kGreeting = "SERVER DE CLIENT client=openwebrx.js type=receiver";
constexpr std::string_view kServerGreeting = "CLIENT DE SERVER";
constexpr uint32_t kServerRate = 48000;  // asked for; the decimator takes it to the chain's rate
constexpr uint32_t kChainRate = dsp::kReceiverAudioRate;
constexpr double kMaxFreqKhz = 1300000.0;

constexpr auto kSwitchHoldOff = 3s;  // between two attempts to change band
constexpr auto kSwitchWait = 3s;     // whole seconds after "selectprofile", so up to four
constexpr auto kProfilesGrace = 5s;  // a server that lists no profiles is tuned after this
constexpr auto kRefusedWithin = 2s;  // a close this soon without a configuration is a refusal

constexpr double kFullSpanKhz = 30000.0;  // the span at zoom 0
constexpr auto kWaterfallSpacing = 80ms;

constexpr std::string_view kSquelchCommand = "SET squelch=";
constexpr float kSquelchOff = -150.0f;
constexpr auto kSquelchEvery = 2s;
constexpr float kSquelchStep = 1.0f;  // smaller changes of the automatic level are not sent
constexpr float kFloorStart = -127.0f;
constexpr float kFloorRise = 0.02f;
constexpr float kNoSignal = -126.0f;  // S-meter readings at or below this leave the floor alone

constexpr std::size_t kHistoryKeep = kFineFftSize;
constexpr std::size_t kHistoryRoom = 2 * kFineFftSize;
constexpr std::size_t kOutputRoom = 4096;

constexpr auto kRateSettle = 1s;  // the measurement starts this long after the first audio
constexpr auto kRateWindow = 6s;
constexpr double kRateLimit = 50400.0;

constexpr char kWaterfallKind = 1;
constexpr char kAudioKind = 2;

constexpr std::string_view kSwitching = "switching band…";
constexpr std::string_view kAlreadyThere = "already there";
constexpr std::string_view kSwitched = "switched";
constexpr std::string_view kSwitchTimedOut = "profile switch timed out";
constexpr std::string_view kStopped = "stopped";  // the connection was stopped during a switch

double seconds(util::Clock::Instant::duration d) { return std::chrono::duration<double>(d).count(); }

// Modes whose waterfall shows the passband from the audio itself.
bool shows_fine_passband(std::string_view mode) { return mode == "cw" || mode == "usb" || mode == "lsb"; }

Json squelch_message(float level) {
  return Json{{"type", "dspcontrol"}, {"params", Json{{"squelch_level", level}}}};
}

// The OWRX_WFDEBUG line of one waterfall message.
void trace_waterfall(std::size_t bytes, std::vector<float> values, const Server& server) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float first = values.empty() ? nan : values.front();
  std::sort(values.begin(), values.end());
  const auto at = [&](std::size_t percent) { return values.empty() ? nan : values[values.size() * percent / 100]; };
  std::fputs(fmt::format("wf raw: bytes={} vals={} first={} p20={:.1f} p50={:.1f} max={:.1f} fft_size={} samp={}\n",
                         bytes, values.size(), first, at(20), at(50), values.empty() ? nan : values.back(),
                         server.fft_size, server.samp_rate)
                 .c_str(),
             stderr);
}

class OwrxLoop {
 public:
  // The context's shared parts are held for the whole run; the sink is the connection's own.
  OwrxLoop(stream::LoopContext context, Connection conn, std::unique_ptr<stream::AudioSink> sink)
      : context_(std::move(context)), on_event_(context_.on_event), status_(context_.status),
        clock_(context_.clock), conn_(std::move(conn)), sink_(std::move(sink)), chain_(*sink_),
        skeleton_(context_, fmt::format("OpenWebRX {}", conn_.display_name)),
        zoom_(context_.params.wf_zoom), centre_khz_(context_.params.freq_khz),
        wf_debug_(std::getenv("OWRX_WFDEBUG") != nullptr) {
    history_.reserve(kHistoryRoom);
    output_.reserve(kOutputRoom);
    const Instant now = clock_->now();
    last_switch_ = now - 60s;
    connected_ = last_waterfall_ = last_squelch_ = now;
    std::lock_guard lock(status_->mutex);
    status_->status.source = conn_.display_name;
    status_->status.max_freq_khz = kMaxFreqKhz;
  }

  Outcome run() {
    for (;;) {
      auto drained = skeleton_.drain(&chain_, [this](const receiver::RadioCmd& cmd) { return command(cmd); });
      if (!drained) return std::unexpected(std::move(drained.error()));
      if (*drained == Drained::Disconnected) return {};
      if (retune_pending_ && server_ready()) {
        if (auto retuned = retune(); !retuned) return retuned;
        if (skeleton_.stopping()) return close_for_stop();  // stopped during a profile switch
      }
      auto got = read(conn_);
      if (!got) return std::unexpected(std::move(got.error()));
      if (got->has_value()) {
        skeleton_.heard();
      } else if (auto quiet = skeleton_.check_silence(); !quiet) {
        return quiet;
      }
      bool waterfall = false;
      if (got->has_value()) {
        const net::Message& msg = **got;
        waterfall = msg.kind == net::MessageKind::Binary && msg.data.starts_with(kWaterfallKind);
        if (auto handled = message(msg); !handled) return handled;
      }
      // Waterfall lines come ten times a second beside the audio; the audio paces the upkeep.
      if (!waterfall) {
        if (auto kept = upkeep(); !kept) return kept;
      }
      if (skeleton_.stopping()) return close_for_stop();
    }
  }

 private:
  Instant now() const { return clock_->now(); }
  const std::string& name() const { return conn_.display_name; }

  Outcome close_for_stop() {
    conn_.ws.close();
    return {};
  }

  void set_message(std::string_view text) {
    std::lock_guard lock(status_->mutex);
    status_->status.message = text;
  }

  void flush_playback() {
    if (context_.playback) context_.playback->flush();
  }

  // What the DSP parameters and squelch commands ask for: the margin above the floor, or off.
  float squelch_level() const { return squelch_margin_ > 0.0f ? floor_ + squelch_margin_ : kSquelchOff; }

  Outcome send_dsp() {
    return send_json(conn_, dsp_params(chain_.mode(), chain_.lo_cut(), chain_.hi_cut(), server_.center_freq,
                                       chain_.freq_khz(), squelch_level()));
  }

  Outcome send_start() { return send_json(conn_, Json{{"type", "dspcontrol"}, {"action", "start"}}); }

  Outcome send_squelch(float level) {
    if (auto sent = send_json(conn_, squelch_message(level)); !sent) return sent;
    last_squelch_level_ = level;
    return {};
  }

  // ---- commands ----

  // The loop's part of a command, after the sink has taken its own.
  Outcome command(const receiver::RadioCmd& cmd) {
    if (std::holds_alternative<receiver::cmd::Tune>(cmd)) {
      tune_requested();
    } else if (const auto* wf = std::get_if<receiver::cmd::Waterfall>(&cmd)) {
      zoom_ = std::min(wf->zoom, kMaxZoom);
      centre_khz_ = wf->cf_khz;
      std::lock_guard lock(status_->mutex);
      status_->status.wf_zoom = zoom_;
      status_->status.wf_cf_khz = centre_khz_;
    } else if (const auto* raw = std::get_if<receiver::cmd::Raw>(&cmd);
               raw && raw->text.starts_with(kSquelchCommand)) {
      return squelch_requested(std::string_view(raw->text).substr(kSquelchCommand.size()));
    }
    return {};
  }

  void tune_requested() {
    const double f = chain_.freq_khz();
    const bool covers = server_.covers(f);
    const auto [lo, hi] = server_.band_khz();
    util::logger(util::kLogOpenwebrx)
        ->info("openwebrx {}: tune → {:.3f} kHz {} (band {:.0f}-{:.0f} kHz, covers={})", name(), f,
               chain_.mode(), lo, hi, covers);
    if (server_.samp_rate > 0.0 && !covers) set_message(kSwitching);
    retune_pending_ = true;
  }

  Outcome squelch_requested(std::string_view margin) {
    squelch_margin_ = static_cast<float>(util::parse_double(margin).value_or(0.0));
    if (!started_) return {};
    last_squelch_ = now();
    return send_squelch(squelch_level());
  }

  // ---- tuning ----

  // Tuning waits for the server's configuration and, unless it lists none, its profiles.
  bool server_ready() const {
    if (!(server_.samp_rate > 0.0)) return false;
    return !server_.profiles.empty() || (first_config_ && now() - *first_config_ > kProfilesGrace);
  }

  // Brings the server to the chain's frequency. Only a failure to send ends the loop; a frequency
  // no profile covers is reported and the connection kept.
  Outcome retune() {
    const double f = chain_.freq_khz();
    const bool covers = server_.covers(f);
    if (!covers) tuned_ = false;  // silence until the band is right
    std::expected<std::string_view, std::string> outcome;
    if (covers) {
      outcome = kAlreadyThere;
    } else if (now() - last_switch_ < kSwitchHoldOff) {
      set_message(kSwitching);
      return {};  // still pending: tried again once the hold-off is over
    } else {
      last_switch_ = now();
      flush_playback();
      outcome = switch_profile(f);
      if (outcome && *outcome == kStopped) return {};
    }
    retune_pending_ = false;
    const auto [lo, hi] = server_.band_khz();
    util::logger(util::kLogOpenwebrx)
        ->info("openwebrx {}: profile for {:.3f} kHz → {} (now {:.0f}-{:.0f} kHz, profile {})", name(), f,
               outcome ? std::string(*outcome) : outcome.error(), lo, hi, server_.current);
    if (!outcome) {
      emit(on_event_, receiver::event::kError, Json(outcome.error()));
      set_message(outcome.error());
      tuned_ = false;
      return {};
    }
    if (auto sent = send_dsp(); !sent) return sent;
    if (*outcome == kSwitched || !started_) {
      if (auto sent = send_start(); !sent) return sent;
      adpcm_ = {};
      flush_playback();
      floor_ = kFloorStart;
    }
    tuned_in();
    started_ = true;
    return {};
  }

  // The server now sends the chain's band: audio reaches the chain again, and a status that told
  // of the band change or of its failure says "receiving".
  void tuned_in() {
    tuned_ = true;
    std::lock_guard lock(status_->mutex);
    std::string& message = status_->status.message;
    if (message == kSwitching || message == kSwitchTimedOut || message.starts_with("OpenWebRX")) {
      message = "receiving";
    }
  }

  // Selects the best profile for f and waits for the server to announce it.
  std::expected<std::string_view, std::string> switch_profile(double f) {
    // tune_profile lists the profiles whose known band covers f first; the active one is left out.
    const std::vector<std::string> candidates = tune_profile(server_, f);
    if (candidates.empty()) {
      return std::unexpected(fmt::format("OpenWebRX: no profile of this receiver covers {:.3f} MHz", f / 1000.0));
    }
    const std::string& id = candidates.front();
    const auto profile = std::find_if(server_.profiles.begin(), server_.profiles.end(),
                                      [&](const Profile& p) { return p.id == id; });
    const bool named = profile != server_.profiles.end() && !profile->name.empty();
    util::logger(util::kLogOpenwebrx)->info("openwebrx: selectprofile {} ({})", id, named ? profile->name : "?");
    if (auto selected = select_and_wait(id); !selected) return std::unexpected(std::move(selected.error()));
    if (skeleton_.stopping()) return kStopped;
    if (server_.covers(f)) return kSwitched;
    const auto [lo, hi] = server_.band_khz();
    util::logger(util::kLogOpenwebrx)
        ->warn("openwebrx: after selectprofile {}: {}, now {:.0f}-{:.0f} kHz, current {}", id, kSwitched, lo, hi,
               server_.current);
    return std::unexpected(
        fmt::format("OpenWebRX: the profile that looked like {:.3f} MHz does not cover it", f / 1000.0));
  }

  // Audio and waterfall lines read meanwhile are dropped: they belong to the old band. A stop
  // ends the wait at the next read.
  Outcome select_and_wait(const std::string& id) {
    const Json select{{"type", "selectprofile"}, {"params", Json{{"profile", id}}}};
    if (auto sent = send_json(conn_, select); !sent) return sent;
    const Instant sent_at = now();
    while (std::chrono::duration_cast<std::chrono::seconds>(now() - sent_at) <= kSwitchWait) {
      if (skeleton_.stopping()) return {};
      auto got = read(conn_);
      if (!got) return std::unexpected(std::move(got.error()));
      if (!got->has_value() || (*got)->kind != net::MessageKind::Text) continue;
      const auto message = parse_message((*got)->data, name());
      if (!message) continue;
      auto applied = apply_json(server_, *message, *status_, on_event_);
      if (!applied) return std::unexpected(std::move(applied.error()));
      if (*applied && server_.current == id) return {};
    }
    return std::unexpected(std::string(kSwitchTimedOut));
  }

  // ---- server messages ----

  Outcome message(const net::Message& msg) {
    switch (msg.kind) {
      case net::MessageKind::Close:
        return std::unexpected(close_error(msg));
      case net::MessageKind::Text:
        return text(msg.data);
      case net::MessageKind::Binary:
        if (msg.data.starts_with(kWaterfallKind)) {
          waterfall_line(std::string_view(msg.data).substr(1));
        } else if (msg.data.starts_with(kAudioKind)) {
          return audio(std::string_view(msg.data).substr(1));
        }
        return {};
    }
    return {};
  }

  Outcome text(const std::string& data) {
    if (data.starts_with(kServerGreeting)) {
      emit(on_event_, receiver::event::kMsg, Json(data));
      return {};
    }
    const auto message = parse_message(data, name());
    if (!message) return {};
    auto applied = apply_json(server_, *message, *status_, on_event_);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return {};
    // A new configuration: the server restarts its audio and waterfall.
    if (!first_config_) first_config_ = now();
    adpcm_ = {};
    smoothing_ = {};
    if (!started_) {
      retune_pending_ = true;
      return {};
    }
    if (auto sent = send_dsp(); !sent) return sent;
    if (auto sent = send_start(); !sent) return sent;
    // A profile switch that timed out may still come true: its configuration arrives late.
    if (!tuned_ && server_.covers(chain_.freq_khz())) tuned_in();
    return {};
  }

  Outcome audio(std::string_view payload) {
    decoded_.clear();
    decode_audio_payload(payload, server_.audio_adpcm, adpcm_, decoded_);
    const Instant at = now();
    if (auto counted = skeleton_.count_audio(decoded_.size(), kServerRate); !counted) return counted;
    if (!first_audio_) first_audio_ = at;
    for (const int16_t s : decoded_) history_.push_back(static_cast<float>(s) / 32768.0f);
    if (history_.size() > kHistoryKeep) {
      history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kHistoryKeep));
    }
    output_.clear();
    decimator_.process(decoded_, output_);
    if (!tuned_) std::fill(output_.begin(), output_.end(), 0.0f);
    // Pushed even when the filter had too few samples for an output: the message is audio, and
    // its arrival marks the connection as receiving.
    chain_.push(output_, false, 0.0f);
    input_count_ += decoded_.size();
    judge_rate(at);
    return {};
  }

  // Once per connection: a server that sends audio faster than asked gets a warning.
  void judge_rate(Instant at) {
    if (rate_judged_) return;
    if (!rate_start_) {
      if (at - *first_audio_ >= kRateSettle) rate_start_.emplace(at, input_count_);
      return;
    }
    const auto elapsed = at - rate_start_->first;
    if (elapsed < kRateWindow) return;
    rate_judged_ = true;
    const double rate = static_cast<double>(input_count_ - rate_start_->second) / seconds(elapsed);
    if (rate > kRateLimit) {
      util::logger(util::kLogOpenwebrx)
          ->warn("openwebrx {}: audio arrives at {:.0f} Hz, more than the {} requested", name(), rate, kServerRate);
    }
  }

  void waterfall_line(std::string_view payload) {
    const Instant at = now();
    if (at - last_waterfall_ < kWaterfallSpacing) return;
    last_waterfall_ = at;
    const std::vector<float> values = decode_waterfall_payload(payload, server_.fft_size, server_.fft_adpcm);
    if (wf_debug_) trace_waterfall(payload.size(), values, server_);
    if (values.empty() || !(server_.samp_rate > 0.0)) return;

    const double band_khz = server_.samp_rate / 1000.0;
    const double bin_khz = band_khz / static_cast<double>(values.size());
    const double fitting = std::round(std::log2(kFullSpanKhz / (bin_khz * static_cast<double>(kWfColumns))));
    const auto zoom = std::min(static_cast<uint8_t>(std::clamp(fitting, 0.0, double(kMaxZoom))), zoom_);
    const double span = std::max(std::min(kFullSpanKhz / std::exp2(zoom), band_khz), band_khz / kWfColumns);
    const auto [lo, hi] = server_.band_khz();
    const double cf = std::max(lo + span / 2.0, std::min(centre_khz_, hi - span / 2.0));

    std::optional<FineSpectrum> fine;
    std::optional<FineOverlay> overlay;
    if (tuned_ && shows_fine_passband(chain_.mode())) fine = fine_spectrum(history_);
    if (fine) overlay.emplace(*fine, chain_.freq_khz(), chain_.lo_cut(), chain_.hi_cut());
    const auto line = wf_frame(server_.center_freq, server_.samp_rate, cf, span, values, smoothing_, overlay);
    ++frames_;
    emit(on_event_, receiver::event::kWaterfall,
         Json{{"bins", receiver::b64(line)}, {"zoom", zoom}, {"cf_khz", cf}, {"span_khz", span}, {"seq", frames_}});
  }

  std::string close_error(const net::Message& msg) const {
    const std::string suffix = msg.close ? fmt::format(" ({} {})", msg.close->code, msg.close->reason) : "";
    if (!(server_.samp_rate > 0.0) && now() - connected_ <= kRefusedWithin) {
      return fmt::format("OpenWebRX refused: {} closed the connection at once{}", name(), suffix);
    }
    return fmt::format("OpenWebRX {} closed the connection{}", name(), suffix);
  }

  // ---- after every message but a waterfall line, and after a quiet read ----

  Outcome upkeep() {
    float smeter;
    {
      std::lock_guard lock(status_->mutex);
      smeter = status_->status.smeter_db;
    }
    if (smeter > kNoSignal) floor_ = smeter >= floor_ ? floor_ + kFloorRise * (smeter - floor_) : smeter;
    if (started_ && squelch_margin_ > 0.0f && now() - last_squelch_ > kSquelchEvery) {
      last_squelch_ = now();
      const float level = squelch_level();
      if (std::abs(level - last_squelch_level_) >= kSquelchStep) {
        if (auto sent = send_squelch(level); !sent) return sent;
      }
    }
    chain_.tick();
    return {};
  }

  stream::LoopContext context_;
  const receiver::EventCallback& on_event_;  // of context_
  const receiver::StatusHandle& status_;     // of context_
  const std::shared_ptr<const util::Clock>& clock_;  // of context_
  Connection conn_;
  std::unique_ptr<stream::AudioSink> sink_;
  stream::AudioSink& chain_;  // *sink_
  stream::LoopSkeleton skeleton_;
  Server server_;

  Decimator4 decimator_;
  ImaAdpcm adpcm_;
  std::vector<int16_t> decoded_;  // one message at 48 kHz, reused
  std::vector<float> history_;    // the newest 48 kHz samples, for the fine spectrum
  std::vector<float> output_;     // one message at 12 kHz, reused
  WfSmoothing smoothing_;

  uint8_t zoom_;       // waterfall zoom and centre the user asked for
  double centre_khz_;
  uint64_t frames_ = 0;
  bool wf_debug_;

  float squelch_margin_ = 0.0f;  // above the noise floor; 0 or less is off
  float last_squelch_level_ = kSquelchOff;
  float floor_ = kFloorStart;

  bool started_ = false;
  bool tuned_ = false;  // while false the chain gets silence
  bool retune_pending_ = true;

  Instant last_switch_;
  Instant connected_;
  Instant last_waterfall_;
  Instant last_squelch_;
  std::optional<Instant> first_config_;
  std::optional<Instant> first_audio_;
  std::optional<std::pair<Instant, uint64_t>> rate_start_;
  bool rate_judged_ = false;
  uint64_t input_count_ = 0;
};

}  // namespace

std::expected<void, std::string> owrx_loop(stream::LoopContext context) {
  auto conn = connect(context.params.url, stream::kConnectTimeout);
  if (!conn) return std::unexpected(std::move(conn.error()));
  set_read_timeout(*conn);
  if (auto sent = conn->ws.send_text(kGreeting); !sent) return sent;
  const Json properties{{"type", "connectionproperties"},
                        {"params", Json{{"output_rate", kServerRate}, {"hd_output_rate", kServerRate}}}};
  if (auto sent = send_json(*conn, properties); !sent) return sent;
  auto sink = context.make_sink();
  sink->set_rate(kChainRate);
  OwrxLoop loop(std::move(context), std::move(*conn), std::move(sink));
  return loop.run();
}

}  // namespace corvid::openwebrx
