#include "corvid/station/record.hpp"

#include "corvid/util/text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <ctime>

namespace corvid::station {
namespace {

bool is_grid4(std::string_view w) {
  return w.size() == 4 && w[0] >= 'A' && w[0] <= 'R' && w[1] >= 'A' && w[1] <= 'R' &&
         std::isdigit(static_cast<unsigned char>(w[2])) && std::isdigit(static_cast<unsigned char>(w[3])) &&
         w != "RR73";
}

// A call sign as messages carry it: letters and digits with at least one digit, perhaps with a
// "/" suffix or prefix; "<...>" around a hashed call.
bool is_call(std::string_view w) {
  if (w.size() >= 3 && w.front() == '<' && w.back() == '>') w = w.substr(1, w.size() - 2);
  if (w.size() < 3 || w.size() > 13) return false;
  bool digit = false, letter = false;
  for (const char c : w) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c >= 'A' && c <= 'Z') {
      letter = true;
    } else if (c != '/') {
      return false;
    }
  }
  return digit && letter;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::decode: return "decode";
    case Kind::text: return "text";
    case Kind::packet: return "packet";
    case Kind::picture: return "picture";
    case Kind::state: return "state";
  }
  return "state";
}

std::string iso_time(double unix_seconds) {
  const auto whole = static_cast<std::time_t>(std::floor(std::max(unix_seconds, 0.0)));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

util::Json to_json(const Record& r) {
  util::Json out = util::Json::object();
  out["time"] = iso_time(r.time);
  out["receiver"] = r.receiver;
  out["kind"] = kind_name(r.kind);
  out["mode"] = r.mode;
  out["band"] = r.band;
  out["dial_khz"] = r.dial_khz;
  if (!r.text.empty()) out["text"] = r.text;
  if (r.snr) out["snr"] = util::json_f32(*r.snr);
  if (r.dt) out["dt"] = util::json_f32(*r.dt);
  if (r.freq_hz) out["freq_hz"] = util::json_f32(*r.freq_hz);
  if (r.rf_hz) out["rf_hz"] = *r.rf_hz;
  if (r.drift_hz) out["drift_hz"] = util::json_f32(*r.drift_hz);
  if (!r.call.empty()) out["call"] = r.call;
  if (!r.grid.empty()) out["grid"] = r.grid;
  if (!r.detail.is_null()) out["detail"] = r.detail;
  if (!r.heard_by.empty()) out["heard_by"] = r.heard_by;
  return out;
}

Sender message_sender(std::string_view mode, std::string_view text) {
  const auto words = util::split_whitespace(text);
  Sender s;
  if (mode == "WSPR") {
    if (!words.empty() && is_call(words[0])) s.call = std::string(words[0]);
    if (words.size() > 1 && is_grid4(words[1].substr(0, 4))) s.grid = std::string(words[1]);
    return s;
  }
  if (words.empty()) return s;
  std::size_t first = 0;
  if (words[0] == "CQ") {
    first = 1;
    // "CQ DX K1ABC FN42", "CQ POTA K1ABC FN42"
    if (words.size() > 3 && !is_call(words[1])) first = 2;
    if (first < words.size() && is_call(words[first])) s.call = std::string(words[first]);
  } else if (words.size() >= 2 && is_call(words[1])) {
    s.call = std::string(words[1]);  // "TO FROM ...": the second call is the one transmitting
    first = 1;
  } else {
    return s;
  }
  if (first + 1 < words.size() && is_grid4(words[first + 1])) s.grid = std::string(words[first + 1]);
  return s;
}

}  // namespace corvid::station
