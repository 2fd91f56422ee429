// rxbench station CONFIG.toml [SECONDS]: runs the configured receivers unattended until SIGINT or
// SIGTERM (or SECONDS), with the status table on stderr every minute and at the end.
#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/station/station.hpp"
#include "listen_wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace corvid::rxbench {
namespace {

constexpr uint64_t kStatusEveryS = 60;

}  // namespace

int cmd_station(const Args& args) {
  if (!args.has(2)) return fail("station", "no configuration file (rxbench station <config toml> [<seconds>])");
  // Before any thread starts (the outputs' too), so that every thread inherits the blocked signals.
  ListenWait wait;
  auto config = station::load_config(args.str(2, ""));
  if (!config) return fail("station", config.error());
  // Every output is opened before anything connects: a path that cannot be written stops here.
  auto outputs = station::make_outputs(*config);
  if (!outputs) return fail("station", outputs.error());
  uint64_t left = args.seconds(3, std::numeric_limits<uint64_t>::max());

  station::Station st(std::move(*config), std::move(*outputs));
  st.start();
  WaitOutcome outcome;
  while (left > 0) {
    const uint64_t slice = std::min(left, kStatusEveryS);
    outcome = wait.wait(slice, [] { return false; });
    if (outcome.interrupted()) break;
    left -= slice;
    if (left > 0) fmt::print(stderr, "{}", station::format_status_table(st.report()));
  }
  if (outcome.interrupted()) fmt::print(stderr, "station stopped by {}\n", signal_name(outcome.signal));
  st.stop(kCloseLinger);
  st.drain_outputs();
  fmt::print(stderr, "{}", station::format_status_table(st.report()));
  std::fflush(stdout);
  return outcome.interrupted() ? signal_exit_status(outcome.signal) : kExitOk;
}

}  // namespace corvid::rxbench
