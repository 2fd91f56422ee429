#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

namespace corvid::rxbench {

int cmd_decode(const Args& args) {
  if (!args.require(2, "decoder word (rtty, cw or psk31)")) {
    return kExitFailure;
  }
  const auto audio = load_wav_arg(args, 3);
  if (!audio) {
    return kExitFailure;
  }
  print_preamble(*audio);
  return not_available(args);
}

}  // namespace corvid::rxbench
