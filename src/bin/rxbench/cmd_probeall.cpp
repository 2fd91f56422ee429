#include "commands.hpp"
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/survey.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <chrono>
#include <string_view>

namespace corvid::rxbench {

int cmd_probeall(const Args& args) {
  const auto path = args.require(2, "list file");
  if (!path) {
    return kExitFailure;
  }
  const auto bytes = read_file(*path);
  if (!bytes) {
    return fail("list file", bytes.error());
  }
  const auto targets = parse_survey_list(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  fmt::print(stderr, "{} urls\n", targets.size());

  const Stopwatch watch;
  SurveyTally tally;
  const SurveyProbe probe = [](const std::string& host, uint16_t port) {
    return receiver::probe(host, port, std::chrono::seconds(5));
  };
  run_survey(targets, probe, kSurveyBatch, [&](std::span<const SurveyResult> results) {
    for (const auto& result : results) {
      if (const auto line = tally.add(result)) {
        fmt::print(stderr, "{}", *line);
      }
    }
  });
  fmt::print("{}", tally.summary(watch.seconds()));
  return kExitOk;
}

}  // namespace corvid::rxbench
