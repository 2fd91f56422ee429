// kiwisim [port] [wav file] [align[=seconds]]: a KiwiSDR on 127.0.0.1 for trying the bench without
// a radio. It plays the WAV file (16-bit PCM, at the file's own rate) over and over to every
// client, or a generated Morse signal when no file is given, until it is interrupted. With
// "align" every pass of the file starts on a wall-clock multiple of 15 s (FT8 slots), or of the
// seconds given ("align=120" for WSPR).
#include "corvid/rxbench/args.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/sim_program.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint16_t kDefaultPort = 8073;
constexpr uint32_t kGeneratedRate = 12000;
constexpr double kFt8Slot = 15.0;

corvid::testing::KiwiAudio generated_audio() {
  corvid::testing::CwSignal cw;
  cw.tone_hz = 600.0;
  cw.wpm = 18.0;
  cw.amplitude = 0.3;
  cw.lead_s = 1.0;
  cw.tail_s = 2.0;
  cw.noise = corvid::testing::Noise{20.0, 7};
  corvid::testing::KiwiAudio audio;
  audio.samples =
      corvid::testing::to_pcm16(corvid::testing::cw_signal("CQ CQ DE N0CALL N0CALL K", kGeneratedRate, cw));
  audio.rate = kGeneratedRate;
  return audio;
}

constexpr std::string_view kProgram = "kiwisim";

int usage(std::string_view why) {
  fmt::print(stderr, "kiwisim: {}\nusage: kiwisim [<port, {}>] [<wav file>] [align[=<seconds, {}>]]\n",
             why, kDefaultPort, kFt8Slot);
  return 1;
}

// "align" or "align=<seconds>" (more than 0).
std::optional<double> parse_align(std::string_view text) {
  if (text == "align") return kFt8Slot;
  if (!text.starts_with("align=")) return std::nullopt;
  const auto seconds = corvid::rxbench::parse_f64(text.substr(6));
  if (!seconds || !(*seconds > 0.0)) return std::nullopt;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const corvid::rxbench::Args args(argc, argv);
  uint16_t port = kDefaultPort;
  if (const auto text = args.at(1)) {
    const auto parsed = corvid::rxbench::parse_u16(*text);
    if (!parsed) return usage(fmt::format("not a port number: {}", *text));
    port = *parsed;
  }

  std::optional<double> align;
  if (const auto text = args.at(3)) {
    align = parse_align(*text);
    if (!align) return usage(fmt::format("not align or align=<seconds>: {}", *text));
  }

  corvid::testing::KiwiSimOptions options;
  options.port = port;
  std::string what;
  if (const auto path = args.at(2)) {
    const auto wav = corvid::testing::sim_wav(*path);
    if (!wav) return corvid::testing::sim_fail(kProgram, wav.error());
    options.audio.emplace();
    options.audio->samples = corvid::testing::to_pcm16(wav->samples);
    options.audio->rate = wav->rate;
    what = fmt::format("{}", *path);
  } else {
    options.audio = generated_audio();
    what = "a generated CW signal at 600 Hz";
  }
  options.audio->align_s = align;
  options.sound_greeting = corvid::testing::KiwiSim::greeting(options.audio->rate);
  options.wf_interval = std::chrono::milliseconds(100);
  options.on_log = corvid::testing::sim_stderr_log(std::string(kProgram));

  return corvid::testing::serve_until_stopped(kProgram, port, [&] {
    const double seconds = static_cast<double>(options.audio->samples.size()) / options.audio->rate;
    const uint32_t rate = options.audio->rate;
    auto sim = std::make_unique<corvid::testing::KiwiSim>(options);
    fmt::print(stderr, "kiwisim: listening on 127.0.0.1:{}, playing {} ({:.1f} s at {} Hz){}\n",
               sim->port(), what, seconds, rate,
               align ? fmt::format(", each pass from a multiple of {} s", *align) : std::string());
    return sim;
  });
}
