#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

namespace corvid::rxbench {

int cmd_probe(const Args& args) {
  if (!args.require(2, "host")) {
    return kExitFailure;
  }
  return not_available(args);
}

}  // namespace corvid::rxbench
