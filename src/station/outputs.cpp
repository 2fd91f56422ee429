// The output types a configuration may name; each type reads and checks its own settings here.
#include "corvid/station/output.hpp"
#include "aprsis_output.hpp"
#include "jsonl_output.hpp"
#include "kiss_tcp.hpp"
#include "mqtt_output.hpp"
#include "wsjtx_files.hpp"
#include "wsjtx_udp.hpp"
#include "pskreporter_output.hpp"
#include "wsprnet_output.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace corvid::station {
namespace {

using Made = std::expected<std::unique_ptr<Output>, std::string>;

// Turns the result for a concrete output into one for the base class. An error passes through with
// its text; on success only ownership moves, so the object stays the one that create() built.
template <typename T>
Made made(std::expected<std::unique_ptr<T>, std::string> output) {
  if (!output) return std::unexpected(output.error());
  return std::unique_ptr<Output>(std::move(*output));
}

// Serves both all_txt and all_wspr, which differ only in the layout passed in. No default is given
// for the path, and an empty one is refused before an output is built.
Made wsjtx_file(const OutputConfig& config, WsjtxFileOutput::Layout layout) {
  if (auto known = config.only({"path"}); !known) return std::unexpected(known.error());
  auto path = config.string("path", std::nullopt);
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return std::unexpected(fmt::format("{}: must not be empty", config.where("path")));
  return std::make_unique<WsjtxFileOutput>(layout, std::move(*path));
}

Made wsjtx_udp(const OutputConfig& config, const StationConfig& station, std::shared_ptr<const util::Clock> clock) {
  if (auto known = config.only({"host", "port", "ttl"}); !known) return std::unexpected(known.error());
  // The fresh Settings supply the defaults for host, port and ttl, so a default is changed in the
  // output's own class and not here.
  WsjtxUdpOutput::Settings s;
  auto host = config.string("host", s.host);
  if (!host) return std::unexpected(host.error());
  auto port = config.port("port", s.port);
  if (!port) return std::unexpected(port.error());
  // A TTL is one byte in the IP header, hence 0 to 255. The same range makes the cast to int
  // further down lossless.
  auto ttl = config.integer("ttl", s.ttl, 0, 255);
  if (!ttl) return std::unexpected(ttl.error());
  s.host = std::move(*host);
  s.port = *port;
  s.ttl = static_cast<int>(*ttl);
  s.de_call = station.call;
  s.station_grid = station.grid;
  // Grids are looked up by receiver name, so two receivers with the same name would share the grid
  // of the later one.
  for (const auto& rx : station.receivers) s.grids[rx.name] = rx.grid;
  auto out = WsjtxUdpOutput::create(std::move(s), std::move(clock));
  if (!out) return std::unexpected(fmt::format("{}: {}", config.where("host"), out.error()));
  return made(std::move(out));
}

Made kiss_tcp(const OutputConfig& config) {
  if (auto known = config.only({"bind", "port"}); !known) return std::unexpected(known.error());
  // Unless bind is set, the port listens on loopback only and programs on other machines cannot
  // reach it.
  auto bind = config.string("bind", "127.0.0.1");
  if (!bind) return std::unexpected(bind.error());
  auto port = config.port("port", 8001);
  if (!port) return std::unexpected(port.error());
  auto out = KissTcpOutput::create(*bind, *port);
  if (!out) return std::unexpected(fmt::format("{}: {}", config.where("port"), out.error()));
  return made(std::move(out));
}

Made mqtt(const OutputConfig& config, const StationConfig& station) {
  if (auto known = config.only({"host", "port", "topic", "user", "password_env", "tls", "ca_file"}); !known) {
    return std::unexpected(known.error());
  }
  MqttOutput::Settings s;
  auto host = config.string("host", s.host);
  if (!host) return std::unexpected(host.error());
  // Read before the port because it decides the port's default: 8883 with TLS, 1883 without. A
  // port given in the configuration wins in both cases.
  auto tls = config.boolean("tls", false);
  if (!tls) return std::unexpected(tls.error());
  auto port = config.port("port", *tls ? 8883 : 1883);
  if (!port) return std::unexpected(port.error());
  auto topic = config.string("topic", s.topic);
  if (!topic) return std::unexpected(topic.error());
  // MQTT keeps + and # for the filters of subscribers and does not allow them in a topic that is
  // published to. Only the pattern is checked here, since the values for its placeholders come
  // later with each record.
  if (topic->empty() || topic->find_first_of("+#") != std::string::npos) {
    return std::unexpected(fmt::format("{}: must be a topic to publish to, without + or #", config.where("topic")));
  }
  auto user = config.string("user", "");
  if (!user) return std::unexpected(user.error());
  auto password_env = config.string("password_env", "");
  if (!password_env) return std::unexpected(password_env.error());
  auto ca_file = config.string("ca_file", "");
  if (!ca_file) return std::unexpected(ca_file.error());
  // The password stays out of the configuration file: it comes from the variable named.
  if (!password_env->empty()) {
    // Naming a variable that is not set is an error at once, rather than a login that fails later.
    // A variable that is set but empty is accepted. When password_env is left out, the environment
    // is not asked at all.
    const char* password = std::getenv(password_env->c_str());
    if (!password) {
      return std::unexpected(fmt::format("{}: the environment has no {}", config.where("password_env"), *password_env));
    }
    s.password = password;
  }
  s.host = std::move(*host);
  s.port = *port;
  s.topic = std::move(*topic);
  s.station = station.call;
  s.user = std::move(*user);
  s.tls = *tls;
  s.ca_file = std::move(*ca_file);
  return made(MqttOutput::create(std::move(s)));
}

}  // namespace

// Type names are compared exactly, including case. Every branch returns, so the clock is moved at
// most once. A new type needs its branch here, or its configuration ends in the error at the
// bottom, which gives the entry's index and line.
std::expected<std::unique_ptr<Output>, std::string> make_output(const OutputConfig& config,
                                                                const StationConfig& station,
                                                                std::shared_ptr<const util::Clock> clock) {
  if (config.type == "jsonl") {
    if (auto known = config.only({"path"}); !known) return std::unexpected(known.error());
    auto path = config.string("path", std::nullopt);
    if (!path) return std::unexpected(path.error());
    if (path->empty()) return std::unexpected(fmt::format("{}: must not be empty", config.where("path")));
    return std::make_unique<JsonlOutput>(std::move(*path));
  }
  if (config.type == "all_txt") return wsjtx_file(config, WsjtxFileOutput::Layout::all_txt);
  if (config.type == "all_wspr") return wsjtx_file(config, WsjtxFileOutput::Layout::all_wspr);
  if (config.type == "wsjtx_udp") return wsjtx_udp(config, station, std::move(clock));
  if (config.type == "kiss_tcp") return kiss_tcp(config);
  if (config.type == "mqtt") return mqtt(config, station);
  if (config.type == "pskreporter") return make_pskreporter(config, station, std::move(clock));
  if (config.type == "wsprnet") return make_wsprnet(config, station, std::move(clock));
  if (config.type == "aprsis") return make_aprsis(config, station, std::move(clock));
  return std::unexpected(fmt::format("output[{}].type (line {}): unknown output type \"{}\"", config.index,
                                     config.line, config.type));
}

std::expected<std::vector<std::unique_ptr<OutputQueue>>, std::string> make_outputs(
    const StationConfig& station, std::shared_ptr<const util::Clock> clock) {
  std::vector<std::unique_ptr<Output>> made;
  std::vector<bool> raw;
  // The clock is passed by copy, as every entry needs its own share of it. The first error ends
  // the whole call, and the outputs made up to then are destroyed with the vector.
  for (const auto& config : station.outputs) {
    auto output = make_output(config, station, clock);
    if (!output) return std::unexpected(output.error());
    auto is_raw = config.boolean("raw", false);
    if (!is_raw) return std::unexpected(is_raw.error());
    made.push_back(std::move(*output));
    raw.push_back(*is_raw);
  }
  // Threads only once every output is known to be good.
  std::vector<std::unique_ptr<OutputQueue>> queues;
  // Each pass of the loop above either adds one entry to made and one to raw or returns, so index
  // i means the same output in made, raw and station.outputs. An entry with index 2 and type mqtt
  // gets the name "output[2] mqtt".
  for (std::size_t i = 0; i < made.size(); ++i) {
    queues.push_back(std::make_unique<OutputQueue>(
        fmt::format("output[{}] {}", station.outputs[i].index, station.outputs[i].type), std::move(made[i]),
        OutputQueue::kDefaultCapacity, raw[i]));
  }
  return queues;
}

}  // namespace corvid::station
