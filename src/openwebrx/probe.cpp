#include "corvid/openwebrx/probe.hpp"

#include "corvid/openwebrx/connection.hpp"
#include "corvid/openwebrx/server.hpp"
#include "corvid/receiver/records.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <tuple>

namespace corvid::openwebrx {
namespace {

using util::Json;
using Clock = std::chrono::steady_clock;

// Introduces the probe under its own name, so that a receiver's owner can tell it from listeners.
constexpr std::string_view kGreeting = "SERVER DE CLIENT client=corvid type=receiver";

// What the probe has learnt besides the server model.
struct Tally {
  uint32_t clients = 0;
  uint32_t max_clients = 0;
  bool config_seen = false;
  bool profiles_seen = false;
};

// A count beyond 32 bits is no real listener number; showing the largest count beats showing its
// wrapped-around low bits.
std::optional<uint32_t> count_of(const Json& body, std::string_view key) {
  const auto v = util::json_unsigned(body, key);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(*v, std::numeric_limits<uint32_t>::max()));
}

void count(Tally& tally, const Json& message) {
  const std::string_view type = util::json_string(message, "type");
  if (type == "config") {
    tally.config_seen = true;
    if (const auto it = message.find("value"); it != message.end()) {
      if (const auto max = count_of(*it, "max_clients")) tally.max_clients = *max;
    }
  } else if (type == "clients") {
    tally.clients = count_of(message, "value").value_or(0);
  } else if (type == "profiles") {
    tally.profiles_seen = true;
  }
}

OwrxInfo summary(const Server& server, const Tally& tally) {
  OwrxInfo info;
  info.name = server.name;
  info.location = server.location;
  for (const Profile& p : server.profiles) info.profiles.push_back(p.name);
  std::tie(info.lo_khz, info.hi_khz) = server.band_khz();
  info.clients = tally.clients;
  info.max_clients = tally.max_clients;
  return info;
}

std::expected<OwrxInfo, std::string> run_probe(std::string_view address,
                                               std::chrono::milliseconds timeout) {
  auto conn = connect(address, timeout);
  if (!conn) return std::unexpected(std::move(conn.error()));
  set_read_timeout(*conn);
  if (auto sent = conn->ws.send_text(kGreeting); !sent) return std::unexpected(std::move(sent.error()));

  receiver::SharedStatus status;
  status.status = receiver::RxStatus::default_for(std::string(address));
  Server server;
  const receiver::EventCallback discard;  // the probe reports nothing while it runs
  Tally tally;
  const auto finish = [&] {
    OwrxInfo info = summary(server, tally);
    conn->ws.close();
    return info;
  };

  const auto start = Clock::now();
  while (Clock::now() - start < timeout) {
    auto got = read(*conn);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!got->has_value()) continue;
    const net::Message& msg = **got;
    if (msg.kind == net::MessageKind::Close) return std::unexpected("closed");
    if (msg.kind != net::MessageKind::Text) continue;  // audio and waterfall tell the probe nothing
    const auto message = parse_message(msg.data, conn->display_name);
    if (!message) continue;  // e.g. the greeting reply, which is no JSON
    if (auto applied = apply_json(server, *message, status, discard); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    count(tally, *message);
    if (tally.config_seen && tally.profiles_seen && !server.name.empty()) return finish();
  }
  if (tally.config_seen) return finish();
  return std::unexpected("no config from the server");
}

}  // namespace

std::expected<OwrxInfo, std::string> probe(std::string_view address, std::chrono::milliseconds timeout) {
  // Probes run many at once on threads of their own; whatever throws inside one of them (at worst
  // an allocation failure) becomes its result instead of ending the program.
  try {
    return run_probe(address, timeout);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected("unknown error");
  }
}

}  // namespace corvid::openwebrx
