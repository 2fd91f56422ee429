// rxbench version (also --version).
#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

#include <fmt/core.h>

namespace corvid::rxbench {

int cmd_version(const Args&) {
  fmt::print("rxbench {}\n", CORVID_VERSION);
  return kExitOk;
}

}  // namespace corvid::rxbench
