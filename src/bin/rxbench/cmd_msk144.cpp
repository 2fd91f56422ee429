#include "commands.hpp"
#include "corvid/msk144/rtd.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <chrono>

namespace corvid::rxbench {

int cmd_msk144(const Args& args) {
  const float audio_hz = args.audio_hz(3, 1500.0f, "audio Hz");
  const auto audio = load_wav_arg(args, 2);
  if (!audio) {
    return kExitFailure;
  }
  fmt::print(stderr, "{}, fc {}\n", preamble_text(*audio), num(audio_hz));
  auto decoder = msk144::Rtd::create(audio->rate, audio_hz, 100.0f);
  if (!decoder) {
    return fail("wav", fmt::format("{} ({})", decoder.error(), *args.at(2)));
  }
  const auto started = std::chrono::steady_clock::now();
  std::size_t decodes = 0;
  feed_chunks(audio->samples, audio->rate, kChunk, [&](std::span<const float> chunk, double) {
    for (const auto& d : decoder->push(chunk)) {
      ++decodes;
      fmt::print("T {:5.1}  {:+3} dB  {:6.0} Hz  avg{}  {}\n", num(d.t), d.snr, num(d.freq), d.frames,
                 d.text);
    }
  });
  print_decode_count(decodes, started);
  return kExitOk;
}

}  // namespace corvid::rxbench
