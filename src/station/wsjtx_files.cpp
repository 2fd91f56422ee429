/*
 * Formats decodes as fixed-column text lines and appends them to a file whose path comes from a
 * pattern. The output's layout picks one of two formatters, and each returns nothing for a record
 * it does not cover. The output counts that as success, so it can be handed records of every kind.
 */
#include "wsjtx_files.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace corvid::station {
namespace {

std::tm utc_of(double unix_seconds) {
  // Fractions of a second are cut off, and times before 1970 become 0.
  const auto whole = static_cast<std::time_t>(std::floor(std::max(unix_seconds, 0.0)));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return utc;
}

int nearest(float value) { return static_cast<int>(std::lround(value)); }

// wsprd prints the drift over the transmission in whole hertz.
int whole_hertz(std::optional<float> drift) { return nearest(drift.value_or(0.0f)); }

// The decoder's "CALL GRID 37 dBm" as wsprd writes it: "CALL GRID 37", the power in two columns
// ("VK2DEF QF56  0").
std::string wspr_message(std::string_view text) {
  // "VK2DEF QF56 0 dBm" loses its suffix, is split at the last space and gets its power padded to
  // two columns. Text without a space is returned unpadded.
  if (text.ends_with(" dBm")) text.remove_suffix(4);
  const auto last = text.rfind(' ');
  if (last == std::string_view::npos) return std::string(text);
  return fmt::format("{} {:>2}", text.substr(0, last), text.substr(last + 1));
}

}  // namespace

std::optional<std::string> all_txt_line(const Record& r) {
  if (r.kind != Kind::decode || (r.mode != "FT8" && r.mode != "FT4" && r.mode != "MSK144")) return std::nullopt;
  // A dial of 14074 kHz is printed as 14.074, padded to ten columns. Values the decoder left out
  // are printed as 0.
  std::string line = fmt::format("{:%y%m%d_%H%M%S}{:10.3f} Rx {:<6}{:4d}{:5.1f}{:5d} {}", utc_of(r.time),
                                 r.dial_khz / 1000.0, r.mode, nearest(r.snr.value_or(0.0f)), r.dt.value_or(0.0f),
                                 nearest(r.freq_hz.value_or(0.0f)), r.text);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

std::optional<std::string> all_wspr_line(const Record& r) {
  if (r.kind != Kind::decode || r.mode != "WSPR") return std::nullopt;
  // Without a radio frequency from the decoder it is dial plus audio: 14095.6 kHz and 1491.2 Hz
  // give 14097091.2 Hz, printed as 14.0970912.
  const double rf_hz = r.rf_hz.value_or(r.dial_khz * 1000.0 + r.freq_hz.value_or(0.0f));
  const std::tm utc = utc_of(r.time);
  return fmt::format("{:%y%m%d} {:%H%M} {:3.0f} {:5.2f} {:11.7f}  {:<22} {:2d} {:5.2f} {:2d} {:2d} {:4d} {:2d} {:3d} {:5d} {:5d}\n",
                     utc, utc, r.snr.value_or(0.0f), r.dt.value_or(0.0f), rf_hz / 1e6, wspr_message(r.text), whole_hertz(r.drift_hz), 0.0,
                     1, 1, 0, 0, 0, 0, 0);
}

std::expected<void, std::string> WsjtxFileOutput::write(const Record& record) {
  const auto line = layout_ == Layout::all_txt ? all_txt_line(record) : all_wspr_line(record);
  if (!line) return {};
  auto written = file_.append(*line, record.time);
  if (!written) return std::unexpected((layout_ == Layout::all_txt ? "all_txt " : "all_wspr ") + written.error());
  return {};
}

}  // namespace corvid::station
