/*
 * Decodes APRS packets from a WAV recording. Samples go chunk by chunk through a decoder created
 * for the file's own rate, and packets are printed to stdout as they are found, stamped with the
 * time the feed passes along with the chunk.
 */
#include "aprs_line.hpp"
#include "commands.hpp"
#include "corvid/aprs/aprs.hpp"
#include "corvid/rxbench/command.hpp"
#include "progress.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace corvid::rxbench {

int cmd_aprs(const Args& args) {
  auto input = open_wav_arg(args, 2);
  if (!input) {
    return kExitFailure;
  }
  print_preamble(*input);
  auto decoder = aprs::Aprs::create(input->rate());
  if (!decoder) {
    return fail("wav", fmt::format("{} ({})", decoder.error(), input->name()));
  }
  std::size_t packets = 0;
  const bool read = input->feed(kChunk, [&](std::span<const float> chunk, double t) {
    for (const auto& p : decoder->push(chunk)) {
      ++packets;
      hide_progress();
      fmt::print("{}", packet_line(t, p));
    }
  });
  if (!read) {
    return kExitFailure;
  }
  // Flushed before the count goes to stderr, so that it follows the last packet when both streams
  // share a terminal.
  std::fflush(stdout);
  fmt::print(stderr, "{} packets\n", packets);
  return kExitOk;
}

}  // namespace corvid::rxbench
