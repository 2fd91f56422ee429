#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

namespace corvid::rxbench {

int cmd_owrxprobe(const Args& args) {
  if (!args.require(2, "OpenWebRX URL")) {
    return kExitFailure;
  }
  return not_available(args);
}

}  // namespace corvid::rxbench
