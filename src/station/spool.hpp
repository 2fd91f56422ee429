#pragma once
// What an uploader holds until the network has taken it. With a folder the items live in a
// journal there and are found again after a restart; without one they live in memory. Items older
// than a day are dropped (no network wants day-old spots), and past the limit the oldest go first;
// both are counted.
#include "corvid/util/json.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvid::station {

struct SpoolEntry {
  uint64_t id = 0;
  double added = 0.0;  // Unix seconds
  util::Json item;
};

struct SpoolCounts {
  uint64_t held = 0;
  uint64_t expired = 0;
  uint64_t dropped = 0;  // pushed out by the limit
};

class Spool {
 public:
  static constexpr double kMaxAgeS = 24.0 * 3600.0;
  static constexpr std::size_t kDefaultLimit = 100'000;
  // The journal is rewritten once this many settled items lie in it and they outnumber the held.
  static constexpr std::size_t kCompactAfter = 4096;

  // `folder` empty: memory only. The folder is made when missing.
  static std::expected<std::unique_ptr<Spool>, std::string> open(const std::string& folder,
                                                                 std::size_t limit = kDefaultLimit);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  std::expected<void, std::string> add(double now_unix, util::Json item);
  // Held items, oldest first.
  std::vector<SpoolEntry> held(std::size_t max = SIZE_MAX) const;
  std::size_t size() const { return entries_.size(); }
  // The network has taken these.
  std::expected<void, std::string> settle(const std::vector<uint64_t>& ids);
  // Drops what is older than a day.
  void expire(double now_unix);
  // Safe from any thread.
  SpoolCounts counts() const;

 private:
  Spool(std::string folder, std::size_t limit) : folder_(std::move(folder)), limit_(limit) {}
  std::expected<void, std::string> load();
  std::expected<void, std::string> append(const util::Json& line);
  std::expected<void, std::string> compact();
  std::expected<void, std::string> drop(const std::vector<uint64_t>& ids);
  void publish();

  std::string folder_;
  std::size_t limit_;
  std::map<uint64_t, SpoolEntry> entries_;  // by id, which grows with time
  uint64_t next_id_ = 1;
  std::size_t settled_in_journal_ = 0;
  std::FILE* journal_ = nullptr;
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> expired_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace corvid::station
