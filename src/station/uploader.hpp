#pragma once
// What the uploaders to the reporting networks share: the spool that keeps what a network has not
// yet taken, the retry timing after a failure (the station's back-off, with its jitter), the
// dry run that writes to a file what would have been sent, and their lines in the status.
#include "corvid/station/backoff.hpp"
#include "corvid/station/output.hpp"
#include "spool.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvid::station {

// The settings every uploader reads besides its own.
struct UploaderSettings {
  std::string spool_folder;  // empty: memory only
  std::size_t spool_limit = Spool::kDefaultLimit;
  std::optional<std::string> dry_run_path;  // set: write here, send nothing

  // The spool these settings ask for.
  std::expected<std::unique_ptr<Spool>, std::string> open_spool() const { return Spool::open(spool_folder, spool_limit); }
};
inline constexpr std::string_view kUploaderKeys[] = {"dry_run", "dry_run_path", "spool_limit"};

// The uploader's own keys plus kUploaderKeys may appear; everything else is a mistake.
std::expected<UploaderSettings, std::string> read_uploader_settings(const OutputConfig& config,
                                                                    const StationConfig& station,
                                                                    std::initializer_list<std::string_view> own_keys);

// The "host" and "port" of an uploader that talks to one server, its network's by default.
struct ServerAddress {
  std::string host;
  uint16_t port = 0;
};
std::expected<ServerAddress, std::string> read_server(const OutputConfig& config, const ServerAddress& fallback);

// A network that files reports under the station's call and each receiver's locator: refused
// without a call of the operator's own (N0CALL is none) and for a receiver without a locator
// (its own or the station's).
std::expected<void, std::string> check_reporter(const OutputConfig& config, const StationConfig& station);

// The receiver's own locator, else the station's.
std::string receiver_locator(const StationConfig& station, std::string_view receiver);

class Uploader : public Output {
 public:
  void add_counts(OutputReport& out) const override;

 protected:
  Uploader(std::unique_ptr<Spool> spool, std::shared_ptr<const util::Clock> clock,
           std::optional<std::string> dry_run_path, uint64_t seed);
  ~Uploader() override;

  Spool& spool() { return *spool_; }
  const util::Clock& clock() const { return *clock_; }
  bool dry_run() const { return dry_run_path_.has_value(); }
  // Appends to the dry-run file.
  std::expected<void, std::string> dry_write(std::string_view text);

  // After a failed attempt: the next one waits for the back-off.
  void failed(std::string why);
  void succeeded();
  bool retry_due() const;
  void note_error(std::string why);

  std::shared_ptr<const util::Clock> clock_;

 private:
  std::unique_ptr<Spool> spool_;
  std::optional<std::string> dry_run_path_;
  std::FILE* dry_file_ = nullptr;
  Backoff backoff_;
  util::Clock::Instant next_try_{};
  mutable std::mutex error_mutex_;
  std::string last_error_;
};

}  // namespace corvid::station
