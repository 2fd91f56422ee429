#include "corvid/openwebrx/server.hpp"

#include "corvid/util/log.hpp"
#include "unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace corvid::openwebrx {
namespace {

using receiver::SharedStatus;
using util::Json;

// Two bands closer than this at both edges are the same band seen twice (rounding of the
// server's centre frequency and sample rate).
constexpr double kSameBandKhz = 1.0;

// A server lists a few dozen profiles (a handful of bands per SDR); a longer list is cut here, so
// that neither its memory nor the walks over it (profile choice, the status' ranges) grow with
// whatever a server sends.
constexpr std::size_t kMaxProfiles = 1000;
// The distinct bands a connection remembers having seen; beyond this the oldest is forgotten. A
// real server switches among its few profiles, so far fewer are ever seen.
constexpr std::size_t kMaxSeenRanges = 64;

// What the SDRs behind OpenWebRX sample at (sound cards at 48 kHz up to some tens of MHz) and
// tune to, with room to spare; a number outside is a broken or hostile server, whose bands would
// come out reversed or hundreds of digits long.
constexpr uint64_t kMinSampRate = 1000;
constexpr uint64_t kMaxSampRate = 1000000000;
constexpr uint64_t kMaxCenterFreq = 1000000000000;

bool same_band(const RangeKhz& a, const RangeKhz& b) {
  return std::abs(a.first - b.first) < kSameBandKhz && std::abs(a.second - b.second) < kSameBandKhz;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Words in which servers (in English, German, French, Spanish, Russian, ...) tell a client that
// it is not welcome; matched in the lower-cased notice.
constexpr std::array<std::string_view, 8> kRefusalWords{
    "ban", "prohib", "sperr", "interd", "bloq", "block", "запре", "forbid"};

void trace_incoming(std::string_view type, const Json& message) {
  if (type == "smeter" || type == "cpuusage" || std::getenv("OWRX_DEBUG") == nullptr) return;
  const std::string text = util::to_text(message);
  // Cut after 300 code points, never inside one.
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size(); ++end) {
    if ((static_cast<uint8_t>(text[end]) & 0xC0) != 0x80 && count++ == 300) break;
  }
  std::fputs(fmt::format("owrx <- {}\n", std::string_view(text).substr(0, end)).c_str(), stderr);
}

void apply_smeter(const Json& value, SharedStatus& status) {
  if (!value.is_number()) return;
  const double v = value.get<double>();
  const double level = std::clamp(v > 0.0 ? 10.0 * std::log10(v) : -127.0, -127.0, 0.0);
  std::lock_guard lock(status.mutex);
  status.status.smeter_db = static_cast<float>(level);
}

bool within(double v, uint64_t lo, uint64_t hi) { return v >= double(lo) && v <= double(hi); }

// A sample rate of 0 still means "not known yet"; other rates and centre frequencies must be
// ones an SDR can have. The texts show the number as the server wrote it.
std::expected<void, std::string> check_config(const Json& value) {
  if (const auto rate = number_member(value, "samp_rate"); rate && *rate != 0.0 && !within(*rate, kMinSampRate, kMaxSampRate)) {
    return std::unexpected(fmt::format("OpenWebRX: the server announced a sample rate of {} Hz, outside {} to {} Hz",
                                       util::to_text(*member(value, "samp_rate")), kMinSampRate, kMaxSampRate));
  }
  if (const auto center = number_member(value, "center_freq"); center && !within(*center, 0, kMaxCenterFreq)) {
    return std::unexpected(fmt::format("OpenWebRX: the server announced a centre frequency of {} Hz, outside 0 to {} Hz",
                                       util::to_text(*member(value, "center_freq")), kMaxCenterFreq));
  }
  return {};
}

void remember_band(Server& server, const RangeKhz& band) {
  if (std::ranges::any_of(server.seen_ranges, [&](const RangeKhz& seen) { return same_band(seen, band); })) return;
  if (server.seen_ranges.size() >= kMaxSeenRanges) server.seen_ranges.erase(server.seen_ranges.begin());
  server.seen_ranges.push_back(band);
}

std::expected<bool, std::string> apply_config(Server& server, const Json& value, SharedStatus& status) {
  if (auto checked = check_config(value); !checked) return std::unexpected(std::move(checked.error()));
  const auto center = number_member(value, "center_freq");
  if (center) server.center_freq = *center;
  if (const auto rate = number_member(value, "samp_rate")) server.samp_rate = *rate;
  if (const auto size = util::json_unsigned(value, "fft_size")) server.fft_size = *size;
  if (const Json* c = member(value, "audio_compression"); c && c->is_string()) {
    server.audio_adpcm = c->get_ref<const std::string&>() == "adpcm";
  }
  if (const Json* c = member(value, "fft_compression"); c && c->is_string()) {
    server.fft_adpcm = c->get_ref<const std::string&>() == "adpcm";
  }
  const std::string_view sdr = util::json_string(value, "sdr_id");
  const std::string_view prof = util::json_string(value, "profile_id");
  if (!sdr.empty() || !prof.empty()) server.current = fmt::format("{}|{}", sdr, prof);

  if (server.samp_rate > 0.0) {
    const RangeKhz band = server.band_khz();
    const auto active = std::ranges::find(server.profiles, server.current, &Profile::id);
    if (active != server.profiles.end()) active->range = band;
    remember_band(server, band);
  }

  auto ranges = server.ranges_khz();
  double max_khz = std::max(30000.0, (server.center_freq + server.samp_rate / 2.0) / 1000.0);
  for (const auto& range : ranges) max_khz = std::max(max_khz, range.second);
  std::lock_guard lock(status.mutex);
  status.status.ranges_khz = std::move(ranges);
  status.status.max_freq_khz = max_khz;
  return center.has_value();
}

void apply_profiles(Server& server, const Json& value) {
  std::vector<Profile> profiles;
  if (value.is_array()) {
    if (value.size() > kMaxProfiles) {
      util::logger(util::kLogOpenwebrx)
          ->warn("openwebrx: the server lists {} profiles; only the first {} are kept", value.size(), kMaxProfiles);
    }
    // The ranges learnt so far, by id (the first profile of an id holds it).
    std::unordered_map<std::string_view, const std::optional<RangeKhz>*> known;
    for (const Profile& p : server.profiles) known.try_emplace(p.id, &p.range);
    profiles.reserve(std::min(value.size(), kMaxProfiles));
    for (const Json& element : value) {
      if (profiles.size() == kMaxProfiles) break;
      Profile profile;
      profile.id = util::json_string(element, "id");
      profile.name = util::json_string(element, "name");
      if (const auto it = known.find(profile.id); it != known.end()) profile.range = *it->second;
      profiles.push_back(std::move(profile));
    }
  }
  server.profiles = std::move(profiles);
}

void apply_receiver_details(Server& server, const Json& value) {
  server.name = util::json_string(value, "receiver_name");
  const std::string_view location = util::json_string(value, "receiver_location");
  server.location = !location.empty() ? location : util::json_string(value, "locator");
}

std::expected<bool, std::string> apply_notice(std::string_view type, const Json& message,
                                              const Json& value,
                                              const receiver::EventCallback& on_event) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (member(message, "value") == nullptr) {
    text = util::json_string(message, "reason");
  }
  receiver::emit(on_event, receiver::event::kMsg, Json(text));
  const std::string lower = lower_unicode(text);
  for (std::string_view word : kRefusalWords) {
    if (lower.find(word) != std::string::npos) {
      return std::unexpected(fmt::format("OpenWebRX refused: {}", text));
    }
  }
  if (type == "sdr_error" || type == "backoff") {
    return std::unexpected(fmt::format("OpenWebRX: {}", text));
  }
  return false;
}

}  // namespace

std::optional<Json> parse_message(std::string_view text, std::string_view who) {
  auto parsed = util::parse_json(text);
  if (parsed) return std::move(*parsed);
  if (parsed.error() == util::JsonFault::TooDeep) {
    util::logger(util::kLogOpenwebrx)
        ->warn("openwebrx {}: dropped a message of {} bytes nested deeper than {} levels", who, text.size(),
               util::kMaxJsonDepth);
  }
  return std::nullopt;
}

RangeKhz Server::band_khz() const {
  return {(center_freq - samp_rate / 2.0) / 1000.0, (center_freq + samp_rate / 2.0) / 1000.0};
}

bool Server::covers(double freq_khz) const {
  if (!(samp_rate > 0.0)) return false;
  const auto [lo, hi] = band_khz();
  return lo <= freq_khz && freq_khz <= hi;
}

std::vector<RangeKhz> Server::ranges_khz() const {
  std::vector<RangeKhz> all;
  for (const auto& profile : profiles) {
    if (profile.range) all.push_back(*profile.range);
  }
  all.insert(all.end(), seen_ranges.begin(), seen_ranges.end());
  if (samp_rate > 0.0) all.push_back(band_khz());
  std::ranges::stable_sort(all, {}, &RangeKhz::first);
  std::vector<RangeKhz> kept;
  for (const auto& range : all) {
    if (kept.empty() || !same_band(kept.back(), range)) kept.push_back(range);
  }
  return kept;
}

std::expected<bool, std::string> apply_json(Server& server, const Json& message,
                                            SharedStatus& status,
                                            const receiver::EventCallback& on_event) {
  const std::string type(util::json_string(message, "type"));
  trace_incoming(type, message);
  static const Json kNull;
  const Json* value_member = member(message, "value");
  const Json& value = value_member != nullptr ? *value_member : kNull;

  if (type == "smeter") {
    apply_smeter(value, status);
  } else if (type == "config") {
    return apply_config(server, value, status);
  } else if (type == "profiles") {
    apply_profiles(server, value);
  } else if (type == "receiver_details") {
    apply_receiver_details(server, value);
  } else if (type == "sdr_error" || type == "backoff" || type == "log_message" ||
             type == "demodulator_error") {
    return apply_notice(type, message, value, on_event);
  }
  return false;
}

Json dsp_params(std::string_view mode, int32_t low_cut, int32_t high_cut, double center_freq_hz,
                double freq_khz, float squelch_db) {
  std::string_view mod = "usb";
  bool symmetric = false;
  if (mode == "fm" || mode == "nfm" || mode == "nbfm") {
    mod = "nfm", symmetric = true;
  } else if (mode == "am" || mode == "sam") {
    mod = "am", symmetric = true;
  } else if (mode == "wfm") {
    mod = "wfm", symmetric = true;
  } else if (mode == "cw" || mode == "lsb") {
    mod = mode;
  }
  // 64 bits: the magnitude of INT32_MIN does not fit 32.
  int64_t low = low_cut, high = high_cut;
  if (symmetric) {
    const int64_t m = std::max(std::abs(low), std::abs(high));
    low = -m;
    high = m;
  }
  Json params = Json::object();
  params["offset_freq"] = std::llround(freq_khz * 1000.0 - center_freq_hz);
  params["mod"] = std::string(mod);
  params["low_cut"] = low;
  params["high_cut"] = high;
  // Always a floating-point number on the wire, also when integral ("-150.0").
  params["squelch_level"] = static_cast<double>(std::round(squelch_db));
  return Json{{"type", "dspcontrol"}, {"params", std::move(params)}};
}

}  // namespace corvid::openwebrx
