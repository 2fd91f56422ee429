#pragma once
// What a station runs, as read from its TOML file: the operator, the receivers with their
// schedules, and the outputs. Reading refuses every mistake with the key and line named, so that
// nothing connects on a half-understood configuration.
#include "corvid/receiver/records.hpp"
#include "corvid/util/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::station {

// The decoders a receiver may run, by the names the configuration uses.
inline constexpr std::string_view kDecoderNames[] = {"ft8", "ft4", "wspr", "msk144", "cw",
                                                     "rtty", "psk31", "aprs", "sstv", "fax"};

// What a receiver listens to at one time.
struct Tuning {
  double freq_khz = 0.0;
  std::string mode = "usb";
  int32_t lo_cut = 200;
  int32_t hi_cut = 3000;
  std::vector<std::string> decoders;
  bool operator==(const Tuning&) const = default;
};

// A daily UTC window, minutes since midnight; `to` before `from` runs over midnight.
struct Window {
  int from_min = 0;
  int to_min = 0;
  Tuning tuning;  // the receiver's own values for whatever the window leaves out
  bool contains(int minute_of_day) const;
};

enum class ServerKind { kiwisdr, openwebrx };

struct ReceiverConfig {
  std::string name;
  ServerKind kind = ServerKind::kiwisdr;
  std::string host;      // KiwiSDR
  uint16_t port = 8073;  // KiwiSDR
  std::string url;       // OpenWebRX
  std::string password;  // KiwiSDR
  Tuning tuning;
  std::string grid;          // the receiver's own locator, else the station's
  std::vector<Window> schedule;  // empty: always on with `tuning`
  int line = 0;

  // "host:port" for KiwiSDR, the URL's authority for OpenWebRX: what politeness counts by.
  std::string server_key() const;
};

// One value of an output's table, with the line it was written on.
struct Setting {
  util::Json value;
  int line = 0;
};

struct OutputConfig {
  std::string type;
  int index = 0;  // 1 for the first [[output]]
  int line = 0;
  std::map<std::string, Setting, std::less<>> settings;  // every key but `type`

  // Typed reading for the output that owns these settings; errors name key and line.
  std::expected<std::string, std::string> string(std::string_view key,
                                                 std::optional<std::string> fallback) const;
  std::expected<int64_t, std::string> integer(std::string_view key, std::optional<int64_t> fallback,
                                              int64_t min, int64_t max) const;
  std::expected<bool, std::string> boolean(std::string_view key, std::optional<bool> fallback) const;
  // A host name or address that must not be empty, and a TCP/UDP port (1 to 65535).
  std::expected<std::string, std::string> host(std::string_view key, std::optional<std::string> fallback) const;
  std::expected<uint16_t, std::string> port(std::string_view key, std::optional<int64_t> fallback) const;
  // Keys other than `known` are mistakes.
  std::expected<void, std::string> only(std::initializer_list<std::string_view> known) const;
  std::string where(std::string_view key) const;  // "output[2].path (line 31)"
};

struct StationConfig {
  std::string call = "N0CALL";
  std::string grid;
  std::string ident;  // KiwiSDR ident_user; empty: the call
  int max_per_server = 2;
  int decode_workers = 0;  // 0: one per core
  receiver::SlotDepth decode_depth = receiver::SlotDepth::deep;  // of every receiver's FT8/FT4 slots
  std::string status_path;  // empty: no status file
  std::string spool_path;   // where uploaders keep what the networks have not taken; empty: memory
  std::vector<ReceiverConfig> receivers;
  std::vector<OutputConfig> outputs;
};

// The mode's usual passband, for receivers that give no cuts.
struct Passband {
  int32_t lo_cut;
  int32_t hi_cut;
};
std::optional<Passband> mode_passband(std::string_view mode);

// `source` names the file in messages: "station.toml:12: receiver[1].freq_khz: ...".
std::expected<StationConfig, std::string> parse_config(std::string_view text, std::string_view source);
std::expected<StationConfig, std::string> load_config(const std::string& path);

}  // namespace corvid::station
