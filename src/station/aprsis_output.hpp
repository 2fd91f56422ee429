#pragma once
// A receive-only iGate: APRS packets heard on the air go to APRS-IS in TNC2 form with
// ",qAO,<our call>" after their path. Only a verified login sends; an unverified one is reported
// and nothing goes out. Packets the rules keep on the air are not gated (NOGATE, RFONLY, TCPIP or
// TCPXX in the path, third-party packets, queries), and a packet heard by several receivers goes
// out once.
#include "uplink_io.hpp"
#include "uploader.hpp"

#include <map>

namespace corvid::station {

struct AprsIsSettings {
  std::string host = "rotate.aprs2.net";
  uint16_t port = 14580;
  std::string passcode;  // a secret: never in a message, the status or the dry-run file
};

// Why a packet is not gated, or nothing when it is.
std::optional<std::string_view> not_gated_because(std::string_view tnc2);

class AprsIsOutput final : public Uploader {
 public:
  static constexpr Millis kConnectTimeout{10'000};
  static constexpr Millis kLoginTimeout{15'000};
  static constexpr Millis kWriteTimeout{10'000};
  static constexpr Millis kReadWait{10};
  static constexpr std::chrono::seconds kKeepAliveSpacing{30};
  static constexpr std::chrono::seconds kServerSilence{120};  // servers comment every 20 s or so
  static constexpr std::chrono::seconds kDuplicateWindow{30};  // what the servers de-duplicate over
  static constexpr std::size_t kMaxLine = 1024;

  AprsIsOutput(AprsIsSettings settings, std::string call, std::unique_ptr<Spool> spool,
               std::shared_ptr<const util::Clock> clock, std::optional<std::string> dry_run_path, uint64_t seed);

  std::expected<void, std::string> write(const Record& record) override;
  void flush() override { tick(); }
  void idle() override { tick(); }

 private:
  void tick();
  std::expected<void, std::string> log_in();
  std::expected<std::string, std::string> next_line(Millis wait);
  std::expected<void, std::string> read_server();
  std::expected<void, std::string> send_held();
  std::expected<void, std::string> send_line(std::string_view line);
  void disconnect(std::string why);
  std::string login_line(bool masked) const;

  AprsIsSettings settings_;
  std::string call_;
  TcpLink link_;
  bool verified_ = false;
  bool dry_logged_in_ = false;
  std::string in_;
  util::Clock::Instant last_heard_{};
  util::Clock::Instant last_sent_{};
  std::map<std::string, util::Clock::Instant> recent_;  // src>dst:info of packets gated lately
};

std::expected<std::unique_ptr<Output>, std::string> make_aprsis(const OutputConfig& config,
                                                                const StationConfig& station,
                                                                std::shared_ptr<const util::Clock> clock);

}  // namespace corvid::station
