#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

namespace corvid::rxbench {

int cmd_msk144(const Args& args) {
  const auto audio = load_wav_arg(args, 2);
  if (!audio) {
    return kExitFailure;
  }
  const float audio_hz = args.f32(3, 1500.0f);
  fmt::print(stderr, "{}, fc {}\n", preamble_text(*audio), num(audio_hz));
  return not_available(args);
}

}  // namespace corvid::rxbench
