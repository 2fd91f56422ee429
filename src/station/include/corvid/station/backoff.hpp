#pragma once
// How long a receiver waits before it connects again, and how it spares the servers: the waits
// double from 5 s to 10 min with ±20 % jitter (so that many stations that lost one server do not
// come back in step), and per server connections start at least 10 s apart, at most a few at
// once, and profile switches at most one per 10 s.
#include "corvid/util/clock.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace corvid::station {

class Backoff {
 public:
  static constexpr double kFirstS = 5.0;
  static constexpr double kMaxS = 600.0;
  static constexpr double kJitter = 0.2;
  static constexpr double kBusyMinS = 15.0;  // a receiver that says it is full

  explicit Backoff(uint64_t seed) : random_(seed) {}
  // The wait before the next attempt, after one more failure in a row.
  double next();
  // After a connection that went well long enough.
  void reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  std::mt19937_64 random_;
  int failures_ = 0;
};

class ServerGate {
 public:
  using Instant = util::Clock::Instant;
  static constexpr std::chrono::seconds kConnectSpacing{10};
  static constexpr std::chrono::seconds kProfileSpacing{10};

  explicit ServerGate(int max_per_server) : max_per_server_(max_per_server) {}

  // True, and the connection counted, when one more to `server` may start now.
  bool try_open(const std::string& server, Instant now);
  void closed(const std::string& server);
  // True, and noted, when `server` may switch its profile now.
  bool try_profile_switch(const std::string& server, Instant now);
  int open(const std::string& server) const;

 private:
  struct Server {
    int open = 0;
    bool connected_before = false;
    Instant last_connect{};
    bool switched_before = false;
    Instant last_switch{};
  };
  int max_per_server_;
  std::map<std::string, Server, std::less<>> servers_;
};

}  // namespace corvid::station
