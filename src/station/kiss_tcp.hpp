#pragma once
// A KISS-over-TCP server, as a TNC such as direwolf offers one, for APRS programs (Xastir, YAAC,
// APRSIS32): every APRS packet heard goes to every connected client as a KISS data frame on port
// 0, the AX.25 frame without FCS. Clients come and go; one that does not take its frames in time
// is dropped so that it slows nothing else. What clients send is read and ignored: the station
// does not transmit.
#include "corvid/station/output.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvid::station {

namespace kiss {
// FEND, the type byte, the escaped bytes, FEND.
std::string frame(std::span<const uint8_t> ax25, uint8_t port = 0);
// The AX.25 UI frame of a packet record (addresses, control 0x03, PID 0xF0, information field),
// built from the packet's call signs, path and information field; nothing when a call sign does
// not fit an AX.25 address. The information field is the packet's printable `info`.
std::optional<std::vector<uint8_t>> ax25_frame(const Record& packet);
// What goes to the clients: the frame as heard when the packet carries it (its "frame", in
// hexadecimal, as the decoder gives it), byte for byte; else the frame built by ax25_frame.
std::optional<std::vector<uint8_t>> frame_to_send(const Record& packet);
}  // namespace kiss

class KissTcpOutput final : public Output {
 public:
  // A client with this much not yet taken is dropped.
  static constexpr std::size_t kMaxPendingBytes = 64 * 1024;

  static std::expected<std::unique_ptr<KissTcpOutput>, std::string> create(const std::string& bind, uint16_t port);
  ~KissTcpOutput() override;

  std::expected<void, std::string> write(const Record& record) override;
  void idle() override;
  uint16_t port() const { return port_; }

 private:
  struct Client {
    int fd;
    std::string pending;
  };
  KissTcpOutput(int listener, uint16_t port) : listener_(listener), port_(port) {}
  void accept_clients();
  void service(bool reading);  // sends what is pending, reads and ignores, drops the broken

  int listener_;
  uint16_t port_;
  std::vector<Client> clients_;
};

}  // namespace corvid::station
