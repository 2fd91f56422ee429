#include "aprs_line.hpp"
#include "commands.hpp"
#include "corvid/aprs/aprs.hpp"
#include "corvid/rxbench/command.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace corvid::rxbench {

int cmd_aprs(const Args& args) {
  const auto audio = load_wav_arg(args, 2);
  if (!audio) {
    return kExitFailure;
  }
  print_preamble(*audio);
  auto decoder = aprs::Aprs::create(audio->rate);
  if (!decoder) {
    return fail("wav", fmt::format("{} ({})", decoder.error(), *args.at(2)));
  }
  std::size_t packets = 0;
  feed_chunks(audio->samples, audio->rate, kChunk, [&](std::span<const float> chunk, double t) {
    for (const auto& p : decoder->push(chunk)) {
      ++packets;
      fmt::print("{}", packet_line(t, p));
    }
  });
  std::fflush(stdout);
  fmt::print(stderr, "{} packets\n", packets);
  return kExitOk;
}

}  // namespace corvid::rxbench
