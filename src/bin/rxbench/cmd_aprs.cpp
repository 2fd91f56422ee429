#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

namespace corvid::rxbench {

int cmd_aprs(const Args& args) {
  const auto audio = load_wav_arg(args, 2);
  if (!audio) {
    return kExitFailure;
  }
  print_preamble(*audio);
  return not_available(args);
}

}  // namespace corvid::rxbench
