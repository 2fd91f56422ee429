/*
 * Turns WSPR decodes into form posts for WSPRnet, and also reports slots in which a listening
 * receiver heard nothing. Both kinds of report go into the spool first, and tick then posts what
 * is held, so a failed post stays there for a later attempt. Each record passed to write, whatever
 * its kind, also drives tick, which expires old entries, looks for quiet slots and posts when a
 * retry is due. The per-receiver listening state that write updates decides which slots count as
 * quiet.
 */
#include "wsprnet_output.hpp"

#include "corvid/station/station.hpp"
#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <random>

#ifndef CORVID_VERSION
// Used when the build defines no version; it goes into the forms and the user agent.
#define CORVID_VERSION "0"
#endif

namespace corvid::station {
namespace {

constexpr double kAudioCentreHz = 1500.0;  // WSPR's reporter frequency is the dial plus this
constexpr std::string_view kAccepted = "spot(s) added";
constexpr std::string_view kWspr2Code = "2";

// Only the values are escaped, so keys must be plain text. The pairs function/wspr and date/261219
// give "function=wspr&date=261219".
std::string form(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += form_escape(value);
  }
  return out;
}

// Six decimals keep whole hertz: 14097091.2 Hz gives "14.097091".
std::string mhz(double hz) { return fmt::format("{:.6f}", hz / 1e6); }

std::tm utc_of(double unix_seconds) {
  const auto whole = static_cast<std::time_t>(std::floor(std::max(unix_seconds, 0.0)));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return utc;
}

// The whole text must be the number: "37" gives 37, while "37x", "+37" and empty text give
// nothing.
std::optional<int> whole_number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

WsprnetOutput::WsprnetOutput(WsprnetSettings settings, StationConfig station, std::unique_ptr<Spool> spool,
                             std::shared_ptr<const util::Clock> clock, std::optional<std::string> dry_run_path,
                             uint64_t seed)
    : Uploader(std::move(spool), std::move(clock), std::move(dry_run_path), seed),
      settings_(std::move(settings)),
      station_(std::move(station)) {}

std::expected<void, std::string> WsprnetOutput::write(const Record& record) {
  Listening& rx = receivers_[record.receiver];
  if (record.kind == Kind::state) {
    if (record.text == "receiving") {
      // A repeated "receiving" must not move the start, or a receiver that listened throughout
      // would seem to have begun in the middle of a slot.
      if (rx.since < 0) rx.since = record.time;
    } else {
      rx.since = -1.0;
    }
    tick();
    return {};
  }
  if (record.kind != Kind::decode || record.mode != "WSPR") {
    tick();
    return {};
  }
  const double slot = std::floor(record.time / kSlotS) * kSlotS;
  // Noted before the spot is checked, so even a decode that is not uploaded stops its slot from
  // being reported as quiet.
  rx.last_spot_slot = std::max(rx.last_spot_slot, slot);
  // "K1ABC FN42 37 dBm"
  const auto words = util::split_whitespace(record.text);
  const auto dbm = words.size() >= 3 ? whole_number(words[2]) : std::nullopt;
  // "PJ4/K1ABC 37 dBm" has three words, but the third is no number, so it is not uploaded. The
  // same goes for a call in angle brackets and for a spot without a radio frequency.
  if (words.size() < 3 || !dbm || words[0].starts_with("<") || !record.rf_hz) {
    tick();
    return {};
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments below: 2026 is stored as 126
  // and printed as 26.
  const std::tm t = utc_of(slot);
  const std::string body =
      form({{"function", "wspr"},
            {"date", fmt::format("{:02}{:02}{:02}", t.tm_year % 100, t.tm_mon + 1, t.tm_mday)},
            {"time", fmt::format("{:02}{:02}", t.tm_hour, t.tm_min)},
            {"sig", fmt::format("{}", record.snr ? std::lround(*record.snr) : 0)},
            {"dt", fmt::format("{:.1f}", record.dt ? *record.dt : 0.0f)},
            {"drift", fmt::format("{}", record.drift_hz ? std::lround(*record.drift_hz) : 0L)},
            {"tqrg", mhz(*record.rf_hz)},
            {"tcall", std::string(words[0])},
            {"tgrid", std::string(words[1])},
            {"dbm", fmt::format("{}", *dbm)},
            {"version", CORVID_VERSION},
            {"rcall", station_.call},
            {"rgrid", receiver_locator(station_, record.receiver)},
            {"rqrg", mhz(record.dial_khz * 1000.0 + kAudioCentreHz)},
            {"mode", std::string(kWspr2Code)}});
  // The entry is added before tick, so it can go out in the same call. The caller sees only
  // whether the spool took it; a failed post is recorded by tick.
  auto added = spool().add(clock_->unix_seconds(), {{"body", body}});
  tick();
  return added;
}

// A receiver that was receiving WSPR through a whole slot and heard nothing in it says so.
void WsprnetOutput::note_quiet_slots(double now) {
  // Gives the start of the latest slot that ended at least the delay ago. With a 120 s slot and a
  // 30 s delay, 500 becomes 470, is rounded down to 360 and yields 240, the slot from 240 to 360.
  const double slot = std::floor((now - kQuietSlotDelayS) / kSlotS) * kSlotS - kSlotS;
  for (const auto& rx_config : station_.receivers) {
    Listening& rx = receivers_[rx_config.name];
    // tick runs far more often than slots end; this lets each receiver's slot be judged once. It
    // is marked before the tests, so a slot that was passed over is not looked at again.
    if (rx.last_checked_slot >= slot) continue;
    rx.last_checked_slot = slot;
    // A start exactly at the slot's beginning still counts as the whole slot; a later one does
    // not.
    if (rx.since < 0 || rx.since > slot || rx.last_spot_slot >= slot) continue;
    const auto tuning = wanted_tuning(rx_config, slot);
    if (!tuning || std::ranges::find(tuning->decoders, "wspr") == tuning->decoders.end()) continue;
    const std::string rqrg = mhz(tuning->freq_khz * 1000.0 + kAudioCentreHz);
    const std::string body = form({{"function", "wsprstat"},
                                   {"rcall", station_.call},
                                   {"rgrid", receiver_locator(station_, rx_config.name)},
                                   {"rqrg", rqrg},
                                   {"tpct", "0"},
                                   {"tqrg", rqrg},
                                   {"dbm", "0"},
                                   {"version", CORVID_VERSION},
                                   {"mode", std::string(kWspr2Code)}});
    // The "stat" mark tells post_held not to look for the acceptance text. An error is only noted,
    // so the remaining receivers still get their turn.
    if (auto added = spool().add(now, {{"body", body}, {"stat", true}}); !added) note_error(added.error());
  }
}

void WsprnetOutput::tick() {
  const double now = clock_->unix_seconds();
  spool().expire(now);
  note_quiet_slots(now);
  // Without this return an empty spool would count as a success, and would reset the back-off and
  // clear the last error.
  if (spool().size() == 0 || !retry_due()) return;
  if (auto posted = post_held(); !posted) {
    failed(posted.error());
  } else {
    succeeded();
    note_error("");
  }
}

// Each entry is settled as soon as it is accepted, so a failure halfway leaves only the unsent
// ones for the next attempt. A dry run settles what it has written in the same way.
std::expected<void, std::string> WsprnetOutput::post_held() {
  for (const SpoolEntry& e : spool().held(kPostsPerTick)) {
    const std::string body = e.item.value("body", "");
    if (dry_run()) {
      if (auto written = dry_write(fmt::format("POST {} {}\n", settings_.url, body)); !written) return written;
    } else {
      auto reply = http_post_form(settings_.url, body, fmt::format("corvid/{}", CORVID_VERSION), kRequestTimeout);
      if (!reply) return std::unexpected(reply.error());
      // The status report's answer is not checked (WSPRnet answers it with no fixed text).
      const bool stat = e.item.value("stat", false);
      // A 200 alone does not prove that a spot was stored; the reply must also contain the
      // acceptance text.
      if (reply->status != 200 || (!stat && reply->body.find(kAccepted) == std::string::npos)) {
        return std::unexpected(fmt::format("WSPRnet did not take the spot: HTTP {} {}", reply->status,
                                           reply->body.substr(0, 120)));
      }
    }
    if (auto settled = spool().settle({e.id}); !settled) return settled;
  }
  return {};
}

std::expected<std::unique_ptr<Output>, std::string> make_wsprnet(const OutputConfig& config,
                                                                 const StationConfig& station,
                                                                 std::shared_ptr<const util::Clock> clock) {
  auto common = read_uploader_settings(config, station, {"url"});
  if (!common) return std::unexpected(common.error());
  WsprnetSettings s;
  auto url = config.string("url", s.url);
  if (!url) return std::unexpected(url.error());
  if (!url->starts_with("http://") || url->size() <= 7) {
    return std::unexpected(fmt::format("{}: must be an http:// address such as \"http://wsprnet.org/post/\"",
                                       config.where("url")));
  }
  s.url = *url;
  // Checked before the spool is opened, so a refused configuration does not open one.
  if (auto reporter = check_reporter(config, station); !reporter) return std::unexpected(reporter.error());
  auto spool = common->open_spool();
  if (!spool) return std::unexpected(spool.error());
  return std::make_unique<WsprnetOutput>(std::move(s), station, std::move(*spool), std::move(clock),
                                         common->dry_run_path, std::random_device{}());
}

}  // namespace corvid::station
