#pragma once
// Spots to PSK Reporter. The uploader keeps to the network's rules of conduct: one report per
// interval (more only when a report is full), the first one an interval plus a random share of
// it after the start so that reports are not aligned to the clock; each sender call at most once
// per interval, band and mode; templates in the first three reports and then hourly; one source
// port and one random observation domain for the whole run.
#include "ipfix.hpp"
#include "uplink_io.hpp"
#include "uploader.hpp"

#include <map>
#include <tuple>

namespace corvid::station {

struct PskReporterSettings {
  std::string host = "report.pskreporter.info";
  uint16_t port = 4739;
  bool tcp = false;
  std::chrono::seconds interval{300};
  std::string antenna;
};

class PskReporterOutput final : public Uploader {
 public:
  static constexpr std::chrono::seconds kMinInterval{30};  // loopback hosts (tests) may go below
  static constexpr std::chrono::hours kTemplateRefresh{1};
  static constexpr int kTemplateStartMessages = 3;
  static constexpr double kStartSpread = 0.1;  // of the interval, added at random to the first report
  static constexpr Millis kNetworkTimeout{10'000};
  // Full messages may follow one another, but a backlog after an outage drains over several
  // intervals instead of in one burst.
  static constexpr int kMaxMessagesPerReport = 100;

  PskReporterOutput(PskReporterSettings settings, StationConfig station, std::unique_ptr<Spool> spool,
                    std::shared_ptr<const util::Clock> clock, std::optional<std::string> dry_run_path, uint64_t seed);

  std::expected<void, std::string> write(const Record& record) override;
  void flush() override { tick(); }
  void idle() override { tick(); }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // call, band, mode
  void tick();
  std::expected<void, std::string> report_held();
  std::expected<void, std::string> send(std::string_view message);

  PskReporterSettings settings_;
  StationConfig station_;
  IpfixWriter writer_;
  UdpLink udp_;
  TcpLink tcp_;
  util::Clock::Instant next_report_;
  util::Clock::Instant last_templates_{};
  int messages_with_templates_ = 0;
  std::map<Key, util::Clock::Instant> reported_;
};

std::expected<std::unique_ptr<Output>, std::string> make_pskreporter(const OutputConfig& config,
                                                                     const StationConfig& station,
                                                                     std::shared_ptr<const util::Clock> clock);

}  // namespace corvid::station
