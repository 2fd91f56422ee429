#pragma once
// Whether an OpenWebRX receiver answers, and what it says about itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::openwebrx {

struct OwrxInfo {
  std::string name;                   // empty when the server announced none
  std::string location;
  std::vector<std::string> profiles;  // names, in the server's order
  double lo_khz = 0.0;                // band of the active profile
  double hi_khz = 0.0;
  uint32_t clients = 0;               // listeners now, 0 if not reported
  uint32_t max_clients = 0;           // listener limit, 0 if not reported
};

// Connects, greets the server and reads what it announces until its configuration, its profiles
// and its name have all arrived, or `timeout` has passed (then a configuration alone will do).
// Errors: those of connect() and read(), "closed", "no config from the server", and the server's
// own refusals ("OpenWebRX refused: ...", "OpenWebRX: ...").
std::expected<OwrxInfo, std::string> probe(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace corvid::openwebrx
