/*
 * Spaces out reconnects with growing, jittered waits, and limits for each server how many
 * connections are open, how closely they follow each other and how often profiles are switched.
 */
#include "corvid/station/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace corvid::station {

double Backoff::next() {
  // The exponent stops at 16, which keeps the power bounded however long the failures last. The
  // cap applies before the jitter, so a wait can exceed kMaxS by up to the kJitter share.
  const double base = std::min(kMaxS, kFirstS * std::pow(2.0, std::min(failures_, 16)));
  ++failures_;
  std::uniform_real_distribution<double> jitter(1.0 - kJitter, 1.0 + kJitter);
  return base * jitter(random_);
}

bool ServerGate::try_open(const std::string& server, Instant now) {
  Server& s = servers_[server];
  if (s.open >= max_per_server_) return false;
  if (s.connected_before && now - s.last_connect < kConnectSpacing) return false;
  ++s.open;
  s.connected_before = true;
  s.last_connect = now;
  return true;
}

void ServerGate::closed(const std::string& server) {
  const auto found = servers_.find(server);
  // A close without a matching open is ignored, so the count never falls below zero.
  if (found != servers_.end() && found->second.open > 0) --found->second.open;
}

bool ServerGate::try_profile_switch(const std::string& server, Instant now) {
  Server& s = servers_[server];
  if (s.switched_before && now - s.last_switch < kProfileSpacing) return false;
  s.switched_before = true;
  s.last_switch = now;
  return true;
}

int ServerGate::open(const std::string& server) const {
  const auto found = servers_.find(server);
  return found == servers_.end() ? 0 : found->second.open;
}

}  // namespace corvid::station
