/*
 * Checks whether a KiwiSDR receiver answers, with a limit of 5 seconds, and reports the result as
 * one stdout line and as the exit status.
 */
#include "commands.hpp"
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <chrono>

namespace corvid::rxbench {

int cmd_probe(const Args& args) {
  const std::string host = *args.require(2, "host");
  const uint16_t port = args.port(3, 8073);
  const Stopwatch watch;
  const auto verdict = receiver::probe(host, port, std::chrono::seconds(5));
  // Taken once here, so OK and FAIL report the same measure.
  const double seconds = watch.seconds();
  if (verdict) {
    fmt::print("OK {:.2}s\n", num(seconds));
    return kExitOk;
  }
  // A script asks "does it answer?": FAIL is the answer no.
  fmt::print("FAIL {:.2}s: {}\n", num(seconds), escaped(verdict.error()));
  return kExitFailure;
}

}  // namespace corvid::rxbench
