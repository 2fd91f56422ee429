/*
 * Decodes MSK144 messages from a WAV recording around one audio frequency, 1500 Hz unless given.
 * The decoder receives the file in chunks and may return several decodes for one of them; these go
 * to stdout, while the preamble goes to stderr.
 */
#include "commands.hpp"
#include "corvid/msk144/rtd.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"
#include "progress.hpp"

#include <fmt/core.h>

#include <chrono>

namespace corvid::rxbench {

int cmd_msk144(const Args& args) {
  const float audio_hz = args.audio_hz(3, 1500.0f, "audio Hz");
  auto input = open_wav_arg(args, 2);
  if (!input) {
    return kExitFailure;
  }
  fmt::print(stderr, "{}, fc {}\n", preamble_text(*input), num(audio_hz));
  auto decoder = msk144::Rtd::create(input->rate(), audio_hz, 100.0f);
  if (!decoder) {
    return fail("wav", fmt::format("{} ({})", decoder.error(), input->name()));
  }
  // Started after the decoder is set up, so the time covers only reading and decoding.
  const auto started = std::chrono::steady_clock::now();
  std::size_t decodes = 0;
  // The chunk's time is ignored because each decode carries its own.
  const bool read = input->feed(kChunk, [&](std::span<const float> chunk, double) {
    for (const auto& d : decoder->push(chunk)) {
      ++decodes;
      hide_progress();
      fmt::print("T {:5.1}  {:+3} dB  {:6.0} Hz  avg{}  {}\n", num(d.t), d.snr, num(d.freq), d.frames,
                 d.text);
    }
  });
  if (!read) {
    return kExitFailure;
  }
  print_decode_count(decodes, started);
  return kExitOk;
}

}  // namespace corvid::rxbench
