#include "commands.hpp"
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <chrono>

namespace corvid::rxbench {

int cmd_probe(const Args& args) {
  if (!args.require(2, "host")) {
    return kExitFailure;
  }
  const std::string host = args.str(2, "");
  const uint16_t port = args.u16(3, 8073);
  const Stopwatch watch;
  const auto verdict = receiver::probe(host, port, std::chrono::seconds(5));
  const double seconds = watch.seconds();
  if (verdict) {
    fmt::print("OK {:.2}s\n", num(seconds));
  } else {
    fmt::print("FAIL {:.2}s: {}\n", num(seconds), escaped(verdict.error()));
  }
  return kExitOk;
}

}  // namespace corvid::rxbench
