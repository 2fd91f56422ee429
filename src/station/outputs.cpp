// The output types a configuration may name; each type reads and checks its own settings here.
#include "corvid/station/output.hpp"
#include "aprsis_output.hpp"
#include "jsonl_output.hpp"
#include "pskreporter_output.hpp"
#include "wsprnet_output.hpp"

#include <fmt/format.h>

namespace corvid::station {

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
  if (config.type == "pskreporter") return make_pskreporter(config, station, std::move(clock));
  if (config.type == "wsprnet") return make_wsprnet(config, station, std::move(clock));
  if (config.type == "aprsis") return make_aprsis(config, station, std::move(clock));
  return std::unexpected(fmt::format("output[{}].type (line {}): unknown output type \"{}\"", config.index,
                                     config.line, config.type));
}

std::expected<std::vector<std::unique_ptr<OutputQueue>>, std::string> make_outputs(
    const StationConfig& station, std::shared_ptr<const util::Clock> clock) {
  std::vector<std::unique_ptr<Output>> made;
  for (const auto& config : station.outputs) {
    auto output = make_output(config, station, clock);
    if (!output) return std::unexpected(output.error());
    made.push_back(std::move(*output));
  }
  // Threads only once every output is known to be good.
  std::vector<std::unique_ptr<OutputQueue>> queues;
  for (std::size_t i = 0; i < made.size(); ++i) {
    queues.push_back(std::make_unique<OutputQueue>(
        fmt::format("output[{}] {}", station.outputs[i].index, station.outputs[i].type), std::move(made[i])));
  }
  return queues;
}

}  // namespace corvid::station
