#include "corvid/station/station.hpp"

#include "corvid/adif/band.hpp"
#include "corvid/station/backoff.hpp"
#include "corvid/station/decoders.hpp"
#include "corvid/util/log.hpp"
#include "feed.hpp"
#include "reasons.hpp"

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>

namespace corvid::station {

using Instant = util::Clock::Instant;
using std::chrono::duration;

namespace {

constexpr std::string_view kDefaultIdent = "Quillmere";
constexpr auto kPollInterval = std::chrono::milliseconds(250);
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kDecodeMarkSpacing = std::chrono::minutes(1);
constexpr auto kDecodeHistory = std::chrono::hours(1);

double seconds(Instant::duration d) { return duration<double>(d).count(); }

}  // namespace

struct Station::Session {
  ReceiverConfig config;
  std::shared_ptr<Feed> feed;
  Backoff backoff;

  std::unique_ptr<Link> link;
  std::string server;        // where the running (or next) connection goes
  Tuning active;             // what the running connection is tuned to
  std::string state = "waiting";
  std::optional<ReceiverConfig> redirect;  // the target of the last redirect, for the next attempt
  bool on_redirect = false;  // the running connection followed a redirect

  Instant next_attempt{};
  Instant last_audio{};
  std::optional<Instant> receiving_since;
  uint64_t samples_seen = 0;
  std::optional<float> level_dbfs;  // of the running connection's latest audio
  uint64_t connections = 0;
  std::string last_error;

  Instant rate_mark{};
  uint64_t rate_samples = 0;
  double audio_rate = 0.0;
  std::deque<std::pair<Instant, uint64_t>> decode_marks;
  std::optional<Instant> waiting_since;  // slot decodes have waited for a worker since then
  bool behind = false;

  Session(ReceiverConfig c, std::shared_ptr<Feed> f, uint64_t seed)
      : config(std::move(c)), feed(std::move(f)), backoff(seed) {}
};

std::optional<Tuning> wanted_tuning(const ReceiverConfig& rx, double unix_seconds) {
  if (rx.schedule.empty()) return rx.tuning;
  const auto minute = static_cast<int>(std::fmod(std::floor(unix_seconds / 60.0), 1440.0));
  for (const auto& window : rx.schedule) {
    if (window.contains(minute)) return window.tuning;
  }
  return std::nullopt;
}

receiver::StartParams start_params(const ReceiverConfig& rx, const Tuning& tuning, const StationConfig& station) {
  receiver::StartParams p;
  if (rx.kind == ServerKind::openwebrx) {
    p.url = rx.url;
  } else {
    p.host = rx.host;
    p.port = rx.port;
    p.password = rx.password;
  }
  p.ident = !station.ident.empty() ? station.ident : !station.call.empty() ? station.call : std::string(kDefaultIdent);
  p.mode = tuning.mode;
  p.freq_khz = tuning.freq_khz;
  p.lo_cut = tuning.lo_cut;
  p.hi_cut = tuning.hi_cut;
  p.audio = false;  // the station watches the connection's audio level instead of taking the audio
  p.waterfall = false;
  p.slot_depth = station.decode_depth;
  apply_decoders(p, tuning.decoders);
  return p;
}

Station::Station(StationConfig config, std::vector<std::unique_ptr<OutputQueue>> outputs, StationOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      sink_(std::make_shared<RecordSink>(options_.on_record, std::move(outputs), options_.clock)),
      gate_(std::make_unique<ServerGate>(config_.max_per_server)) {
  if (!options_.connector) options_.connector = receiver_connector();
  std::mt19937_64 mix(options_.seed);
  for (const auto& rx : config_.receivers) {
    auto feed = std::make_shared<Feed>(rx.name, sink_, options_.clock);
    sessions_.push_back(std::make_unique<Session>(rx, std::move(feed), mix()));
  }
  receiver::set_slot_workers(static_cast<std::size_t>(std::max(config_.decode_workers, 0)));
  util::prepare_loggers();
}

Station::~Station() {
  stop();
  sink_->close();
}

void Station::start() {
  std::lock_guard lock(run_mutex_);
  if (running_) return;
  running_ = true;
  runner_ = std::thread([this] {
    std::unique_lock run_lock(run_mutex_);
    while (running_) {
      run_lock.unlock();
      poll();
      run_lock.lock();
      run_wake_.wait_for(run_lock, kPollInterval, [&] { return !running_; });
    }
  });
}

void Station::stop(std::chrono::milliseconds linger) {
  {
    std::lock_guard lock(run_mutex_);
    running_ = false;
  }
  run_wake_.notify_all();
  if (runner_.joinable()) runner_.join();
  std::lock_guard lock(mutex_);
  // Every connection is told to stop first, so that they all close at once and the linger is
  // shared.
  for (auto& s : sessions_) {
    if (s->link) s->link->stop();
  }
  const auto until = std::chrono::steady_clock::now() + linger;
  for (auto& s : sessions_) {
    if (!s->link) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() > 0) (void)s->link->wait_closed(left);
    s->link.reset();
    gate_->closed(s->server);
    s->receiving_since.reset();
    if (s->state != "stopped") set_state(*s, "idle", {{"reason", "station stopped"}});
  }
  sink_->tick(true);
}

void Station::drain_outputs() const {
  for (OutputQueue* out : sink_->outputs()) out->drain();
}

void Station::set_state(Session& s, std::string state, util::Json detail) {
  if (s.state == state && detail.is_null()) return;
  s.state = std::move(state);
  Record r;
  r.time = options_.clock->unix_seconds();
  r.receiver = s.config.name;
  r.kind = Kind::state;
  r.mode = s.active.mode;
  r.dial_khz = s.active.freq_khz;
  r.band = adif::band_from_freq(s.active.freq_khz / 1000.0).value_or("");
  r.text = s.state;
  if (detail.is_null()) detail = util::Json::object();
  detail["server"] = s.server;
  detail["reconnects"] = s.connections > 0 ? s.connections - 1 : 0;
  r.detail = std::move(detail);
  r.heard_by = {s.config.name};
  sink_->deliver(r);
}

void Station::poll() {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) poll_session(*s);
  sink_->tick();
  if (!config_.status_path.empty()) {
    const Instant now = options_.clock->now();
    if (!status_file_written_ || now - last_status_file_ >= kStatusFileInterval) {
      status_file_written_ = true;
      last_status_file_ = now;
      write_status_file();
    }
  }
}

void Station::poll_session(Session& s) {
  if (s.state == "stopped") return;
  const Instant now = options_.clock->now();
  const std::optional<Tuning> want = wanted_tuning(s.config, options_.clock->unix_seconds());

  // Decodes in the last hour, from a mark a minute.
  const uint64_t decodes = s.feed->decodes();
  if (s.decode_marks.empty() || now - s.decode_marks.back().first >= kDecodeMarkSpacing) {
    s.decode_marks.emplace_back(now, decodes);
  }
  while (s.decode_marks.size() > 1 && now - s.decode_marks[1].first >= kDecodeHistory) s.decode_marks.pop_front();

  if (s.link) {
    if (auto reason = s.link->ended()) {
      end_connection(s, *reason);
    } else {
      const receiver::AudioLevel audio = s.link->audio_level();
      const uint64_t samples = audio.samples;
      s.level_dbfs = audio.level_dbfs;
      if (samples != s.samples_seen) {
        s.samples_seen = samples;
        s.last_audio = now;
        if (!s.receiving_since) {
          s.receiving_since = now;
          set_state(s, "receiving");
        }
      }
      if (now - s.rate_mark >= kRateWindow) {
        s.audio_rate = static_cast<double>(samples - s.rate_samples) / seconds(now - s.rate_mark);
        s.rate_mark = now;
        s.rate_samples = samples;
      }
      if (now - s.last_audio > kSilenceLimit) {
        s.link->stop();
        end_connection(s, fmt::format("no audio for {} s", kSilenceLimit.count()));
      } else if (s.receiving_since && now - *s.receiving_since >= kGoodAudio) {
        s.backoff.reset();
      }
    }
  }
  note_slot_load(s, now);
  if (s.link) {
    if (!want) {
      s.link->stop();
      s.link.reset();
      gate_->closed(s.server);
      s.receiving_since.reset();
      set_state(s, "idle", {{"reason", "outside the schedule"}});
    } else if (*want != s.active) {
      retune(s, *want);
    }
    return;
  }
  if (s.state == "stopped") return;
  if (!want) {
    if (s.state != "idle") set_state(s, "idle", {{"reason", "outside the schedule"}});
    return;
  }
  if (s.state == "idle") s.next_attempt = now;  // a window opens: connect as soon as the server allows
  if (now < s.next_attempt) return;
  s.active = *want;
  connect(s);
}

void Station::note_slot_load(Session& s, Instant now) {
  const bool waiting = s.link && s.link->slot_load().waiting > 0;
  if (!waiting) {
    s.waiting_since.reset();
  } else if (!s.waiting_since) {
    s.waiting_since = now;
  }
  const bool behind = s.waiting_since && now - *s.waiting_since >= kBehindAfter;
  if (behind == s.behind) return;
  s.behind = behind;
  set_state(s, s.state, {{"behind", behind}});
}

void Station::connect(Session& s) {
  const Instant now = options_.clock->now();
  const ReceiverConfig& target = s.redirect ? *s.redirect : s.config;
  const std::string server = target.server_key();
  if (!gate_->try_open(server, now)) {
    if (s.state != "waiting") set_state(s, "waiting", {{"reason", "waiting for the server's turn"}});
    return;
  }
  s.server = server;
  s.on_redirect = s.redirect.has_value();
  s.redirect.reset();
  s.last_audio = now;
  s.rate_mark = now;
  s.samples_seen = 0;  // a new connection counts from nothing
  s.rate_samples = 0;
  s.level_dbfs.reset();
  s.receiving_since.reset();
  ++s.connections;
  s.feed->set_tuning(s.active);
  receiver::StartParams params = start_params(target, s.active, config_);
  set_state(s, "connecting");
  s.link = options_.connector->connect(params, s.feed->event_fn(s.feed), s.feed->decode_fn(s.feed));
}

void Station::end_connection(Session& s, const std::string& reason) {
  const Instant now = options_.clock->now();
  s.link.reset();
  gate_->closed(s.server);
  s.receiving_since.reset();
  s.audio_rate = 0.0;
  s.level_dbfs.reset();
  s.last_error = reason;
  const EndKind kind = classify_end(reason);
  if (kind == EndKind::final) {
    set_state(s, "stopped", {{"reason", reason}});
    return;
  }
  double wait_s = 0.0;
  if (kind == EndKind::redirect && !s.on_redirect) {
    if (auto target = redirect_target(reason, s.config)) s.redirect = std::move(*target);
  }
  if (!s.redirect) {
    wait_s = s.backoff.next();
    if (kind == EndKind::busy) wait_s = std::max(wait_s, Backoff::kBusyMinS);
  }
  s.next_attempt = now + std::chrono::duration_cast<Instant::duration>(duration<double>(wait_s));
  util::Json detail{{"reason", reason}, {"retry_in_s", std::round(wait_s * 10.0) / 10.0}};
  if (s.redirect) detail["redirect"] = s.redirect->server_key();
  set_state(s, "waiting", std::move(detail));
}

void Station::retune(Session& s, const Tuning& want) {
  const Instant now = options_.clock->now();
  // An OpenWebRX server may have to switch its profile for another frequency, and bans clients
  // that make it switch too often; which frequencies need a switch only the server knows.
  if (s.config.kind == ServerKind::openwebrx && want.freq_khz != s.active.freq_khz &&
      !gate_->try_profile_switch(s.server, now)) {
    return;  // tried again at the next poll
  }
  if (want.freq_khz != s.active.freq_khz || want.mode != s.active.mode || want.lo_cut != s.active.lo_cut ||
      want.hi_cut != s.active.hi_cut) {
    (void)s.link->command(receiver::cmd::Tune{want.mode, want.freq_khz, want.lo_cut, want.hi_cut});
  }
  for (const auto& cmd : decoder_commands(s.active.decoders, want.decoders)) (void)s.link->command(cmd);
  s.active = want;
  s.feed->set_tuning(want);
  set_state(s, s.state, {{"reason", "schedule"}, {"freq_khz", want.freq_khz}, {"mode", want.mode}});
}

StationReport Station::report() const {
  std::lock_guard lock(mutex_);
  return report_locked();
}

StationReport Station::report_locked() const {
  StationReport out;
  out.time = options_.clock->unix_seconds();
  const Instant now = options_.clock->now();
  for (const auto& s : sessions_) {
    ReceiverReport r;
    r.name = s->config.name;
    r.server = s->server.empty() ? s->config.server_key() : s->server;
    r.state = s->state;
    r.connected_s = s->receiving_since ? seconds(now - *s->receiving_since) : 0.0;
    r.reconnects = s->connections > 0 ? s->connections - 1 : 0;
    r.audio_rate = s->link ? s->audio_rate : 0.0;
    if (s->link && s->receiving_since && s->level_dbfs) {
      r.level_dbfs = std::max(*s->level_dbfs, ReceiverReport::kSilentDbfs);  // also for minus infinity
    }
    r.decodes_last_hour = s->feed->decodes() - (s->decode_marks.empty() ? 0 : s->decode_marks.front().second);
    r.last_error = s->last_error;
    r.behind = s->behind;
    out.receivers.push_back(std::move(r));
  }
  for (OutputQueue* o : sink_->outputs()) out.outputs.push_back(o->report());
  return out;
}

void Station::write_status_file() {
  // Written beside the file and renamed over it, so that a reader never sees half of it.
  const StationReport report = report_locked();
  const std::string temporary = config_.status_path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return;
    out << util::to_text(to_json(report)) << "\n";
    if (!out) return;
  }
  std::error_code ignored;
  std::filesystem::rename(temporary, config_.status_path, ignored);
}

}  // namespace corvid::station
