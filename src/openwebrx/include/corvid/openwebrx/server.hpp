#pragma once
// The client's model of an OpenWebRX server: its profiles, the active configuration,
// how each incoming JSON message updates the model and the connection status, the DSP control
// message the client sends, and the heuristics that pick a profile for a wanted frequency.
// Pure data handling, no network access.
#include "corvid/receiver/records.hpp"
#include "corvid/util/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid::openwebrx {

// A band as (low edge, high edge) in kHz.
using RangeKhz = std::pair<double, double>;

struct Profile {
  std::optional<RangeKhz> range;  // known once the profile has been active with a known config
  std::string id;                 // "sdr-id|profile-id", the same form as Server::current
  std::string name;               // human-readable, e.g. "40m 7.0-7.2 MHz"
};

struct Server {
  std::vector<Profile> profiles;  // in the server's order
  std::string current;            // "{sdr_id}|{profile_id}" of the active profile; empty until known
  std::string name;               // receiver name
  std::string location;           // receiver location or locator
  std::vector<RangeKhz> seen_ranges;  // every distinct band seen during the connection
  double center_freq = 0.0;       // Hz, 0 until known
  double samp_rate = 0.0;         // Hz, 0 until known; the configuration is known once > 0
  uint64_t fft_size = 0;          // waterfall bins per line, 0 until known
  bool audio_adpcm = false;
  bool fft_adpcm = false;

  // The band of the active profile: ((center_freq - samp_rate/2)/1000, (center_freq + samp_rate/2)/1000).
  RangeKhz band_khz() const;
  // lo <= f <= hi of the active band; false while samp_rate is 0.
  bool covers(double freq_khz) const;
  // Every known band: the profiles' ranges, seen_ranges and the current band, sorted by low edge,
  // near-duplicates (both edges within 1 kHz of the last kept) dropped.
  std::vector<RangeKhz> ranges_khz() const;
};

// One text message of the server as JSON. Nothing when it is no JSON (the greeting reply, say),
// or when it nests deeper than util::kMaxJsonDepth levels: no server needs that, and such a
// message is dropped with a warning record naming `who`.
std::optional<util::Json> parse_message(std::string_view text, std::string_view who);

// Applies one parsed server message to the model and the status. Returns true exactly when the
// message was a "config" whose value carried a numeric "center_freq"; an error text for notices
// refusing the client ("OpenWebRX refused: ...") or reporting an SDR error or back-off
// ("OpenWebRX: ..."). Locks status.mutex only for the "smeter" and "config" writes.
std::expected<bool, std::string> apply_json(Server& server, const util::Json& message,
                                            receiver::SharedStatus& status,
                                            const receiver::EventCallback& on_event);

// The "dspcontrol" message with the params for the wanted frequency (kHz) relative to the
// server's centre frequency (Hz); the mode is mapped to OpenWebRX's "mod".
util::Json dsp_params(std::string_view mode, int32_t low_cut, int32_t high_cut,
                      double center_freq_hz, double freq_khz, float squelch_db);

// A profile name cut into lower-case tokens, numbers joined with a following unit ("7.2mhz").
std::vector<std::string> band_tokens(std::string_view name);

// 0 = no match, 1 = weak match (a region keyword), 2 = strong match (band name or frequency).
int tokens_score(const std::vector<std::string>& tokens, double freq_khz);

// The profile ids to try for a wanted frequency (kHz), best first, the current one excluded.
std::vector<std::string> tune_profile(const Server& server, double freq_khz);

}  // namespace corvid::openwebrx
