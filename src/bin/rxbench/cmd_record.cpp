#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

namespace corvid::rxbench {

int cmd_record(const Args& args) {
  return not_available(args);
}

}  // namespace corvid::rxbench
