#include "corvid/station/station.hpp"

#include "corvid/util/text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace corvid::station {
namespace {

constexpr std::size_t kErrorColumn = 60;

// Server texts reach a terminal: control characters are shown escaped, long texts cut.
std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  for (const char32_t c : util::utf8_code_points(text)) {
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    } else {
      util::append_utf8(out, c);
    }
    if (out.size() >= max) {
      out += "…";
      break;
    }
  }
  return out;
}

std::string hms(double s) {
  const auto whole = static_cast<uint64_t>(std::max(0.0, s));
  return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

}  // namespace

util::Json to_json(const StationReport& report) {
  util::Json receivers = util::Json::array();
  for (const auto& r : report.receivers) {
    receivers.push_back({{"name", r.name},
                         {"server", r.server},
                         {"state", r.state},
                         {"connected_s", std::round(r.connected_s)},
                         {"reconnects", r.reconnects},
                         {"audio_rate", std::round(r.audio_rate)},
                         {"audio_dbfs", r.level_dbfs ? util::Json(std::round(*r.level_dbfs * 10.0) / 10.0)
                                                     : util::Json(nullptr)},
                         {"decodes_last_hour", r.decodes_last_hour},
                         {"last_error", r.last_error},
                         {"behind", r.behind}});
  }
  util::Json outputs = util::Json::array();
  for (const auto& o : report.outputs) {
    util::Json entry = {{"name", o.name},
                        {"written", o.written},
                        {"dropped", o.dropped},
                        {"failed", o.failed},
                        {"last_error", o.last_error}};
    if (o.spool) {
      entry["spooled"] = o.spooled;
      entry["expired"] = o.expired;
      entry["spool_dropped"] = o.spool_dropped;
    }
    outputs.push_back(std::move(entry));
  }
  return {{"time", iso_time(report.time)}, {"receivers", receivers}, {"outputs", outputs}};
}

std::string format_status_table(const StationReport& report) {
  std::size_t name_width = 8;
  for (const auto& r : report.receivers) name_width = std::max(name_width, r.name.size());
  std::string out = fmt::format("{} station status\n", iso_time(report.time));
  out += fmt::format("{:<{}}  {:<10} {:>10} {:>6} {:>7} {:>6} {:>8}  {}\n", "receiver", name_width, "state",
                     "connected", "recon", "rate", "dBFS", "dec/1h", "last error");
  for (const auto& r : report.receivers) {
    const std::string level = r.level_dbfs ? fmt::format("{:.0f}", *r.level_dbfs) : "-";
    out += fmt::format("{:<{}}  {:<10} {:>10} {:>6} {:>7.0f} {:>6} {:>8}  {}\n", printable(r.name, 64), name_width,
                       r.behind ? r.state + "!" : r.state, hms(r.connected_s), r.reconnects, r.audio_rate, level,
                       r.decodes_last_hour, printable(r.last_error, kErrorColumn));
  }
  for (const auto& o : report.outputs) {
    const std::string spool = o.spool ? fmt::format(", {} spooled, {} expired, {} dropped from the spool", o.spooled,
                                                    o.expired, o.spool_dropped)
                                      : std::string();
    out += fmt::format("{}: {} written, {} dropped, {} failed{}{}{}\n", o.name, o.written, o.dropped, o.failed, spool,
                       o.last_error.empty() ? "" : ": ", printable(o.last_error, kErrorColumn));
  }
  return out;
}

}  // namespace corvid::station
