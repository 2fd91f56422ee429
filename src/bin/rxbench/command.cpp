#include "corvid/rxbench/command.hpp"

#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace corvid::rxbench {

int fail(std::string_view context, std::string_view reason) {
  fmt::print(stderr, "{}: {}\n", context, reason);
  return kExitFailure;
}

std::optional<WavAudio> load_wav(const std::string& path) {
  // The name follows the reason so that the line still starts "wav: <reason>", and tells which
  // file it was when a script runs several.
  const auto failed = [&](std::string_view reason) {
    fail("wav", fmt::format("{} ({})", reason, path));
    return std::nullopt;
  };
  const auto bytes = read_file(path);
  if (!bytes) {
    return failed(bytes.error());
  }
  auto audio = read_wav(*bytes);
  if (!audio) {
    return failed(audio.error());
  }
  return std::move(*audio);
}

std::optional<WavAudio> load_wav_arg(const Args& args, std::size_t index) {
  const auto path = args.require(index, "WAV file");
  return path ? load_wav(*path) : std::nullopt;
}

double duration_seconds(const WavAudio& audio) {
  return static_cast<double>(audio.samples.size()) / static_cast<double>(audio.rate);
}

std::string preamble_text(const WavAudio& audio) {
  return fmt::format("{} samples at {} Hz ({:.1} s)", audio.samples.size(), audio.rate,
                     num(duration_seconds(audio)));
}

void print_preamble(const WavAudio& audio) { fmt::print(stderr, "{}\n", preamble_text(audio)); }

void print_decode_count(std::size_t decodes, std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The results on stdout come before the summary when both streams go to one terminal.
  std::fflush(stdout);
  fmt::print(stderr, "{} decodes in {}\n", decodes,
             duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
}

}  // namespace corvid::rxbench
