#include "commands.hpp"
#include "corvid/rxbench/command.hpp"

namespace corvid::rxbench {

int cmd_decode(const Args& args) {
  const auto decoder = args.require(2, "decoder word (rtty, cw or psk31)");
  if (!decoder) {
    return kExitFailure;
  }
  const auto path = args.require(3, "WAV file");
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
