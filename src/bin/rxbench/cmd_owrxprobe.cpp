/*
 * Asks an OpenWebRX receiver for its description, with a limit of 6 seconds, and prints one OK or
 * FAIL line. Both go to stdout and the exit status agrees with them, so a script can use either.
 */
#include "commands.hpp"
#include "corvid/openwebrx/probe.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <chrono>

namespace corvid::rxbench {

int cmd_owrxprobe(const Args& args) {
  const auto url = args.require(2, "OpenWebRX URL");
  if (!url) {
    return kExitFailure;
  }
  const Stopwatch watch;
  const auto info = openwebrx::probe(*url, std::chrono::seconds(6));
  // Read before any printing, so that it measures the probe alone.
  const double seconds = watch.seconds();
  if (info) {
    fmt::print("OK {:.2}s name={} range={:.0}-{:.0} kHz clients={}/{} profiles={}\n", num(seconds),
               rxbench::quoted(info->name), num(info->lo_khz), num(info->hi_khz), info->clients,
               info->max_clients, rxbench::quoted(info->profiles));
    return kExitOk;
  }
  fmt::print("FAIL {:.2}s: {}\n", num(seconds), escaped(info.error()));
  return kExitFailure;
}

}  // namespace corvid::rxbench
