/*
 * Collects decoded spots in a spool and sends them to PSK Reporter in batches. write() filters a
 * record, stores it and calls tick(); flush() and idle() call tick() too, so time moves on without
 * new spots. Once next_report_ is reached, tick() has report_held() pack the spool into messages,
 * pass them to send() and settle the spots of each message that went out. A spot that could not be
 * sent stays in the spool for a later report, until it expires.
 */
#include "pskreporter_output.hpp"

#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <random>

#ifndef CORVID_VERSION
#define CORVID_VERSION "0"
#endif

namespace corvid::station {
namespace {

using Duration = util::Clock::Instant::duration;

Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

}  // namespace

// The writer's seed is mixed with a constant so that its random number and the start delay below
// do not come from the same random sequence.
PskReporterOutput::PskReporterOutput(PskReporterSettings settings, StationConfig station, std::unique_ptr<Spool> spool,
                                     std::shared_ptr<const util::Clock> clock, std::optional<std::string> dry_run_path,
                                     uint64_t seed)
    : Uploader(std::move(spool), std::move(clock), std::move(dry_run_path), seed),
      settings_(std::move(settings)),
      station_(std::move(station)),
      writer_(static_cast<uint32_t>(std::mt19937_64(seed ^ 0x9e3779b97f4a7c15ull)())) {
  std::mt19937_64 random(seed);
  // With an interval of 300 s the spread adds 0 to 30 s, so the first report falls 300 to 330 s
  // after the start.
  const double spread = std::uniform_real_distribution<double>(0.0, kStartSpread)(random);
  next_report_ = clock_->now() + settings_.interval + seconds(spread * static_cast<double>(settings_.interval.count()));
}

std::expected<void, std::string> PskReporterOutput::write(const Record& record) {
  // The upper bound keeps the rounded frequency within uint32_t, which ends at 4,294,967,295. This
  // return and the other early ones still call tick(), as a run of unusable records would
  // otherwise delay a report that is due.
  if (record.kind != Kind::decode || !record.rf_hz || *record.rf_hz <= 0 || *record.rf_hz >= 4.0e9) {
    tick();
    return {};
  }
  Sender sender{record.call, record.grid};
  if (sender.call.empty()) sender = message_sender(record.mode, record.text);
  // A hashed call is a guess of the decoder's, not a call that was heard.
  if (sender.call.empty() || sender.call.front() == '<') {
    tick();
    return {};
  }
  const auto now = clock_->now();
  const Key key{sender.call, record.band, record.mode};
  // With an interval of 300 s, the same call, band and mode is dropped 299 s after it was last
  // accepted and taken again at 300 s. A dropped spot does not renew the time, so a station heard
  // without pause is still reported once per interval.
  if (const auto last = reported_.find(key); last != reported_.end() && now - last->second < settings_.interval) {
    tick();
    return {};
  }
  reported_[key] = now;
  // report_held() reads these keys back by name, so the two must change together. A missing SNR is
  // stored as 0. A negative time is raised to 0 first, because converting it to an unsigned type
  // would be undefined.
  util::Json spot = {{"call", sender.call},
                     {"grid", sender.grid},
                     {"mode", record.mode},
                     {"freq", static_cast<uint32_t>(std::llround(*record.rf_hz))},
                     {"snr", record.snr ? static_cast<int>(std::lround(*record.snr)) : 0},
                     {"time", static_cast<uint32_t>(std::max(record.time, 0.0))},
                     {"locator", receiver_locator(station_, record.receiver)}};
  auto added = spool().add(clock_->unix_seconds(), std::move(spot));
  tick();
  return added;
}

void PskReporterOutput::tick() {
  const auto now = clock_->now();
  if (now < next_report_) return;
  // Forget calls that may be reported again, so the table does not grow with every call heard.
  std::erase_if(reported_, [&](const auto& entry) { return now - entry.second >= settings_.interval; });
  spool().expire(clock_->unix_seconds());
  // Set before sending, so a failed report waits a full interval like a good one instead of being
  // tried again at the next tick.
  next_report_ = now + settings_.interval;
  if (spool().size() == 0) return;
  if (auto sent = report_held(); !sent) {
    note_error(sent.error());
  } else {
    note_error("");
  }
}

std::expected<void, std::string> PskReporterOutput::send(std::string_view message) {
  // Comes before any use of the network. A dry run that writes its line returns success, so
  // report_held() settles those spots as if they had been sent.
  if (dry_run()) {
    return dry_write(fmt::format("pskreporter {}:{} {} bytes {}\n", settings_.host, settings_.port, message.size(), util::to_hex(message)));
  }
  if (!settings_.tcp) return udp_.send(settings_.host, settings_.port, message, kNetworkTimeout);
  if (!tcp_.is_open()) {
    if (auto connected = tcp_.connect(settings_.host, settings_.port, kNetworkTimeout); !connected) return connected;
    messages_with_templates_ = 0;  // a new stream starts with the templates again
  }
  return tcp_.write(message, kNetworkTimeout);
}

std::expected<void, std::string> PskReporterOutput::report_held() {
  // One receiver record per message: the spots go out grouped by the locator they were heard at.
  std::map<std::string, std::vector<SpoolEntry>> by_locator;
  for (SpoolEntry& e : spool().held()) by_locator[e.item.value("locator", "")].push_back(std::move(e));
  int messages = 0;
  for (const auto& [locator, entries] : by_locator) {
    std::vector<PskSpot> spots;
    for (const auto& e : entries) {
      spots.push_back({e.item.value("call", ""), e.item.value("grid", ""), e.item.value("mode", ""),
                       e.item.value("freq", 0u), e.item.value("snr", 0), e.item.value("time", 0u)});
    }
    const PskReceiver rx{station_.call, locator, fmt::format("corvid {}", CORVID_VERSION), settings_.antenna};
    std::size_t first = 0;
    // The message count runs across all locators, so spots beyond the limit stay in the spool, and
    // a locator late in the map's order may wait for the next report.
    while (first < spots.size() && messages < kMaxMessagesPerReport) {
      ++messages;
      const auto now = clock_->now();
      // The counter is 0, 1 and 2 for the first three messages, which carry templates; from 3 on
      // they are sent only when an hour has passed since the last ones.
      const bool templates = messages_with_templates_ < kTemplateStartMessages || now - last_templates_ >= kTemplateRefresh;
      std::size_t taken = 0;
      const std::string message = writer_.message(rx, std::span(spots).subspan(first), templates,
                                                  static_cast<uint32_t>(clock_->unix_seconds()), taken);
      if (auto sent = send(message); !sent) return sent;
      if (templates) {
        ++messages_with_templates_;
        last_templates_ = now;
      }
      // Settling comes after sending, so a failed send loses nothing. The spots were built in the
      // order of entries, which lets one index serve both: if 50 of 120 spots fit, entries 0 to 49
      // are settled and the next message starts at 50.
      std::vector<uint64_t> ids;
      for (std::size_t i = first; i < first + taken; ++i) ids.push_back(entries[i].id);
      if (auto settled = spool().settle(ids); !settled) return settled;
      first += taken;
    }
  }
  return {};
}

std::expected<std::unique_ptr<Output>, std::string> make_pskreporter(const OutputConfig& config,
                                                                     const StationConfig& station,
                                                                     std::shared_ptr<const util::Clock> clock) {
  auto common = read_uploader_settings(config, station, {"host", "port", "transport", "interval_s", "antenna"});
  if (!common) return std::unexpected(common.error());
  PskReporterSettings s;
  auto server = read_server(config, {s.host, s.port});
  if (!server) return std::unexpected(server.error());
  s.host = std::move(server->host);
  s.port = server->port;
  auto transport = config.string("transport", "udp");
  if (!transport) return std::unexpected(transport.error());
  if (*transport != "udp" && *transport != "tcp") {
    return std::unexpected(fmt::format("{}: must be \"udp\" or \"tcp\"", config.where("transport")));
  }
  s.tcp = *transport == "tcp";
  auto interval = config.integer("interval_s", s.interval.count(), 1, 86'400);
  if (!interval) return std::unexpected(interval.error());
  // An interval of 20 s passes the range check above but is accepted only for a loopback host.
  if (*interval < PskReporterOutput::kMinInterval.count() && !is_loopback_host(s.host)) {
    return std::unexpected(fmt::format("{}: PSK Reporter takes at most one report per {} s",
                                       config.where("interval_s"), PskReporterOutput::kMinInterval.count()));
  }
  s.interval = std::chrono::seconds(*interval);
  auto antenna = config.string("antenna", "");
  if (!antenna) return std::unexpected(antenna.error());
  s.antenna = *antenna;
  // Checked before the spool is opened, so a reporter that is refused leaves the spool untouched.
  if (auto reporter = check_reporter(config, station); !reporter) return std::unexpected(reporter.error());
  auto spool = common->open_spool();
  if (!spool) return std::unexpected(spool.error());
  return std::make_unique<PskReporterOutput>(std::move(s), station, std::move(*spool), std::move(clock),
                                             common->dry_run_path, std::random_device{}());
}

}  // namespace corvid::station
