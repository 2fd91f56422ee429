#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

namespace corvid::rxbench {

int cmd_aprs(const Args& args) {
  const auto path = args.require(2, "WAV file");
  if (!path) {
    return kExitFailure;
  }
  const auto audio = load_wav(*path);
  if (!audio) {
    return kExitFailure;
  }
  print_preamble(*audio);
  return not_available(args);
}

}  // namespace corvid::rxbench
