#pragma once
// PSK Reporter's reports: IPFIX messages (version 10) with one receiver record and the spots,
// under the enterprise number 30351. Strings carry one length byte; every set is padded to four
// bytes; a message stays under kMaxMessage bytes.
#include <cstdint>
#include <span>
#include <string>

namespace corvid::station {

struct PskReceiver {
  std::string call;
  std::string locator;
  std::string software;
  std::string antenna;
};

struct PskSpot {
  std::string call;
  std::string locator;  // empty: the template without a locator
  std::string mode;
  uint32_t freq_hz = 0;
  int snr = 0;
  uint32_t time = 0;  // Unix seconds of the reception
};

class IpfixWriter {
 public:
  static constexpr std::size_t kMaxMessage = 1400;
  static constexpr uint16_t kReceiverTemplate = 0x0301;
  static constexpr uint16_t kSenderTemplate = 0x0302;          // with senderLocator
  static constexpr uint16_t kSenderNoLocatorTemplate = 0x0303;

  explicit IpfixWriter(uint32_t observation_domain) : domain_(observation_domain) {}

  // One message with as many of `spots` as fit; `taken` says how many (at least one when there
  // are any). The sequence number counts the data records of the messages made before.
  std::string message(const PskReceiver& receiver, std::span<const PskSpot> spots, bool templates,
                      uint32_t export_time, std::size_t& taken);

 private:
  uint32_t domain_;
  uint32_t sequence_ = 0;
};

}  // namespace corvid::station
