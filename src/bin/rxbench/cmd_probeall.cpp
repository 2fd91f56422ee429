/*
 * Probes the receivers of a list file and sums up the results. Progress and skipped entries go to
 * stderr, leaving stdout to the final summary.
 */
#include "commands.hpp"
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/survey.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <chrono>

namespace corvid::rxbench {

int cmd_probeall(const Args& args) {
  const auto path = args.require(2, "list file");
  if (!path) {
    return kExitFailure;
  }
  const auto list = read_survey_list(*path);
  if (!list) {
    return fail("list file", list.error());
  }
  fmt::print(stderr, "{} urls\n", list->targets.size());
  fmt::print(stderr, "{}", skipped_text(*list));

  const Stopwatch watch;
  SurveyTally tally;
  // Same 5 second limit as the single probe command.
  const SurveyProbe probe = [](const std::string& host, uint16_t port) {
    return receiver::probe(host, port, std::chrono::seconds(5));
  };
  run_survey(list->targets, probe, kSurveyPool, [&](const SurveyResult& result) {
    // The tally counts each result handed over but returns a line only for some of them.
    if (const auto line = tally.add(result)) {
      fmt::print(stderr, "{}", *line);
    }
  });
  fmt::print("{}", tally.summary(watch.seconds()));
  // Receivers that fail to answer do not change the status; only a missing or unreadable list
  // does.
  return kExitOk;
}

}  // namespace corvid::rxbench
