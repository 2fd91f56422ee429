/*
 * Turns an uploader's configuration into checked settings and keeps the delivery state that its
 * derived classes share. The reading functions stop at the first fault and return a message that
 * says where it is. At run time a derived class asks retry_due before it sends and reports the
 * outcome through failed or succeeded, which move next_try_. The last error sits behind
 * error_mutex_, so add_counts can copy it while note_error replaces it.
 */
#include "uploader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace corvid::station {

std::expected<UploaderSettings, std::string> read_uploader_settings(const OutputConfig& config,
                                                                    const StationConfig& station,
                                                                    std::initializer_list<std::string_view> own_keys) {
  // Unknown keys are refused before any value is read, so a misspelt "spool_limt" is an error and
  // does not quietly leave the default in force.
  for (const auto& [key, setting] : config.settings) {
    if (std::ranges::find(own_keys, key) == own_keys.end() && std::ranges::find(kUploaderKeys, key) == std::end(kUploaderKeys)) {
      return std::unexpected(fmt::format("{}: unknown key", config.where(key)));
    }
  }
  UploaderSettings out;
  auto dry = config.boolean("dry_run", false);
  if (!dry) return std::unexpected(dry.error());
  auto dry_path = config.string("dry_run_path", fmt::format("{}-dry-run.txt", config.type));
  if (!dry_path) return std::unexpected(dry_path.error());
  if (dry_path->empty()) return std::unexpected(fmt::format("{}: must not be empty", config.where("dry_run_path")));
  // The test asks whether the key was written, because dry_path has a value either way: without
  // the key, a type "x" gives "x-dry-run.txt".
  if (config.settings.contains("dry_run_path") && !*dry) {
    return std::unexpected(fmt::format("{}: goes with dry_run = true", config.where("dry_run_path")));
  }
  if (*dry) out.dry_run_path = *dry_path;
  auto limit = config.integer("spool_limit", static_cast<int64_t>(Spool::kDefaultLimit), 1, 10'000'000);
  if (!limit) return std::unexpected(limit.error());
  out.spool_limit = static_cast<std::size_t>(*limit);
  // A dry run keeps nothing for later: its spots must never reach a network on the next real run.
  if (!station.spool_path.empty() && !*dry) {
    // The index gives two outputs of one type separate folders: path "/var/spool", type "x" and
    // index 2 make "/var/spool/x-2".
    out.spool_folder = fmt::format("{}/{}-{}", station.spool_path, config.type, config.index);
  }
  return out;
}

std::expected<ServerAddress, std::string> read_server(const OutputConfig& config, const ServerAddress& fallback) {
  auto host = config.host("host", fallback.host);
  if (!host) return std::unexpected(host.error());
  auto port = config.port("port", fallback.port);
  if (!port) return std::unexpected(port.error());
  return ServerAddress{std::move(*host), *port};
}

std::expected<void, std::string> check_reporter(const OutputConfig& config, const StationConfig& station) {
  if (station.call.empty() || station.call == "N0CALL") {
    return std::unexpected(fmt::format("output[{}] (line {}): {} reports under [station] call; set it", config.index,
                                       config.line, config.type));
  }
  // Once this loop has passed, receiver_locator returns a non-empty locator for every configured
  // receiver.
  for (const auto& rx : station.receivers) {
    if (rx.grid.empty() && station.grid.empty()) {
      return std::unexpected(fmt::format("output[{}] (line {}): {} needs [station] grid or the grid of receiver \"{}\"",
                                         config.index, config.line, config.type, rx.name));
    }
  }
  return {};
}

// A name that matches no receiver also falls through to the station's locator.
std::string receiver_locator(const StationConfig& station, std::string_view receiver) {
  for (const auto& rx : station.receivers) {
    if (rx.name == receiver && !rx.grid.empty()) return rx.grid;
  }
  return station.grid;
}

Uploader::Uploader(std::unique_ptr<Spool> spool, std::shared_ptr<const util::Clock> clock,
                   std::optional<std::string> dry_run_path, uint64_t seed)
    : clock_(std::move(clock)), spool_(std::move(spool)), dry_run_path_(std::move(dry_run_path)), backoff_(seed) {
  // The first attempt is due at once, with no back-off before it.
  next_try_ = clock_->now();
}

Uploader::~Uploader() {
  if (dry_file_) std::fclose(dry_file_);
}

// Call this only when dry_run() is true, since the path is dereferenced unchecked. The file is
// opened at the first write, in append mode, so the text of earlier runs stays.
std::expected<void, std::string> Uploader::dry_write(std::string_view text) {
  if (!dry_file_) {
    dry_file_ = std::fopen(dry_run_path_->c_str(), "ae");
    if (!dry_file_) return std::unexpected(fmt::format("dry run {}: {}", *dry_run_path_, std::strerror(errno)));
  }
  // fwrite may only fill the buffer; the flush makes a full disk show up here as an error.
  if (std::fwrite(text.data(), 1, text.size(), dry_file_) != text.size() || std::fflush(dry_file_) != 0) {
    return std::unexpected(fmt::format("dry run {}: {}", *dry_run_path_, std::strerror(errno)));
  }
  return {};
}

void Uploader::failed(std::string why) {
  const double wait = backoff_.next();
  // The wait is in seconds with a fraction, and the cast brings it to the clock's unit: 2.5 s is
  // 2500 ticks of a millisecond clock.
  next_try_ = clock_->now() + std::chrono::duration_cast<util::Clock::Instant::duration>(std::chrono::duration<double>(wait));
  note_error(std::move(why));
}

// The last error stays as it is; a caller that wants it gone also calls note_error("").
void Uploader::succeeded() {
  backoff_.reset();
  next_try_ = clock_->now();
}

bool Uploader::retry_due() const { return clock_->now() >= next_try_; }

void Uploader::note_error(std::string why) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(why);
}

void Uploader::add_counts(OutputReport& out) const {
  const SpoolCounts counts = spool_->counts();
  out.spool = true;
  out.spooled = counts.held;
  out.expired = counts.expired;
  out.spool_dropped = counts.dropped;
  std::lock_guard lock(error_mutex_);
  // With no error noted, the report's own last_error is left untouched.
  if (!last_error_.empty()) out.last_error = last_error_;
}

}  // namespace corvid::station
