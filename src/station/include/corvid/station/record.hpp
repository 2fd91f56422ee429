#pragma once
// One result of a station, whichever receiver and decoder made it: what every output and the
// station's callback receive.
#include "corvid/util/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::station {

enum class Kind { decode, text, packet, picture, state };
std::string_view kind_name(Kind kind);

struct Record {
  double time = 0.0;  // Unix seconds, UTC; for slot decodes the start of the slot
  std::string receiver;
  Kind kind = Kind::state;
  std::string mode;   // "FT8", "WSPR", "CW", "APRS", "Robot 36", ...; the tuning mode for state
  std::string band;   // empty outside every band
  double dial_khz = 0.0;
  std::string text;   // the message, text, packet in TNC2 form, picture event, or the state word
  std::optional<float> snr;
  std::optional<float> dt;
  std::optional<float> freq_hz;  // audio frequency
  std::optional<double> rf_hz;   // radio frequency of the signal
  std::optional<float> drift_hz;  // WSPR: frequency change over the transmission
  std::string call;   // the sender's call sign where the message names one
  std::string grid;   // the sender's locator where the message gives one
  util::Json detail;  // kind's own fields: the APRS packet, the picture size, the state's reason
  // The receivers that heard the same spot, best first; the receiver alone until spots of
  // several receivers are merged.
  std::vector<std::string> heard_by;
};

// The JSON object of a record (one jsonl line): "time" as ISO 8601 UTC, every other field under
// its own name, absent optional fields and empty texts left out; keys in ascending order.
util::Json to_json(const Record& record);

// "2026-12-19T16:45:30Z" (whole seconds, truncated).
std::string iso_time(double unix_seconds);

// Called for every record, from the thread that made it (connection and slot threads): it must
// be quick and thread-safe.
using RecordFn = std::function<void(const Record&)>;

// The sender's call sign and locator of an FT8/FT4/MSK144 or WSPR message, where it has them:
// "CQ K1ABC FN42" → K1ABC, FN42; "K1ABC W9XYZ EN37" → W9XYZ, EN37; "K1ABC FN42 37 dBm" (WSPR) →
// K1ABC, FN42. A hashed call keeps its angle brackets ("<K1ABC/P>"), so that uploaders can leave
// it out.
struct Sender {
  std::string call;
  std::string grid;
};
Sender message_sender(std::string_view mode, std::string_view text);

}  // namespace corvid::station
