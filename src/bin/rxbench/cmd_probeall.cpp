#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

namespace corvid::rxbench {

int cmd_probeall(const Args& args) {
  if (!args.require(2, "list file")) {
    return kExitFailure;
  }
  return not_available(args);
}

}  // namespace corvid::rxbench
