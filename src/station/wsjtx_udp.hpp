#pragma once
// WSJT-X's UDP messages, as logging and mapping programs (GridTracker, JTAlert, QLog) take them
// from WSJT-X: every receiver is a client of its own ("corvid-NAME") that sends a Heartbeat every
// 15 s, a Status before its first decode and whenever its dial frequency or mode changes, a Clear
// when its band changes, a Decode or WSPRDecode per spot, and Close when the station ends.
#include "corvid/station/output.hpp"
#include "corvid/util/clock.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvid::station {

// The messages in Qt's stream encoding (schema 2), for the output and its tests.
namespace wsjtx {
inline constexpr uint32_t kMagic = 0xADBCCBDA;
inline constexpr uint32_t kSchema = 2;
enum class Type : uint32_t { heartbeat = 0, status = 1, decode = 2, clear = 3, close = 6, wspr_decode = 10 };

struct StatusFields {
  uint64_t dial_hz = 0;
  std::string mode;
  std::string de_call;
  std::string de_grid;
};
std::string heartbeat(std::string_view id);
std::string status(std::string_view id, const StatusFields& fields);
std::string clear(std::string_view id);
std::string close(std::string_view id);
// Decode for FT8/FT4/MSK144 or WSPRDecode for WSPR; empty for other records.
std::string decode(std::string_view id, const Record& record);
}  // namespace wsjtx

class WsjtxUdpOutput final : public Output {
 public:
  static constexpr std::chrono::seconds kHeartbeatInterval{15};

  struct Settings {
    std::string host = "127.0.0.1";
    uint16_t port = 2237;
    int ttl = 1;  // for a multicast group
    std::string de_call;
    std::map<std::string, std::string> grids;  // receiver → its locator (else the station's)
    std::string station_grid;
  };
  // Fails when the host cannot be resolved or the socket not made.
  static std::expected<std::unique_ptr<WsjtxUdpOutput>, std::string> create(Settings settings,
                                                                             std::shared_ptr<const util::Clock> clock);
  ~WsjtxUdpOutput() override;  // Close for every client

  std::expected<void, std::string> write(const Record& record) override;
  void idle() override;

 private:
  struct Client {
    wsjtx::StatusFields status;
    std::string band;
    util::Clock::Instant last_heartbeat{};
  };
  WsjtxUdpOutput(Settings settings, std::shared_ptr<const util::Clock> clock, int fd, std::vector<uint8_t> address);
  std::expected<void, std::string> send(const std::string& datagram);
  void heartbeats(bool all);

  Settings settings_;
  std::shared_ptr<const util::Clock> clock_;
  int fd_;
  std::vector<uint8_t> address_;  // the sockaddr to send to
  std::map<std::string, Client> clients_;  // by id
};

}  // namespace corvid::station
