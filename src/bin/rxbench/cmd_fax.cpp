#include "commands.hpp"
#include "picture_rows.hpp"
#include "corvid/fax/fax.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>

#include <string>

namespace corvid::rxbench {

// Decodes weather-fax pictures from a WAV file into P5 files. While a file holds several pictures,
// each earlier one is written as <stem>.<n>.pgm when the next one starts; the last one goes to the
// output name as typed (fax.pgm by default).
int cmd_fax(const Args& args) {
  const auto audio = load_wav_arg(args, 2);
  if (!audio) {
    return kExitFailure;
  }
  print_preamble(*audio);
  fax::Fax decoder(audio->rate);

  const auto output = args.at(3);
  std::string stem = output ? std::string(*output) : std::string("fax");
  if (output) {
    while (stem.ends_with(".pgm")) stem.resize(stem.size() - 4);
  }
  GreyRows rows;
  uint64_t width = 0;
  int32_t picture = 0;
  std::string failure;

  feed_chunks(audio->samples, audio->rate, kChunk, [&](std::span<const float> chunk, double t) {
    if (!failure.empty()) return;
    for (const auto& event : decoder.push(chunk)) {
      if (const auto* start = event.as<sstv::SstvEvent::Start>()) {
        ++picture;
        if (!rows.empty() && failure.empty()) {
          const auto written = write_pgm(numbered_picture(stem, picture - 1, "pgm"), start->width, rows);
          if (!written) failure = written.error();
          rows.clear();
        }
        width = start->width;
        fmt::print(stderr, "{:6.1}s picture {} start\n", num(t), picture);
      } else if (const auto* line = event.as<sstv::SstvEvent::Line>()) {
        rows.push_back(grey_row(line->rgb));
      } else if (const auto* done = event.as<sstv::SstvEvent::Done>()) {
        fmt::print(stderr, "{:6.1}s picture {} done, {} lines\n", num(t), picture, done->rows);
      }
    }
  });
  if (!failure.empty()) {
    return fail("write pgm", failure);
  }

  fmt::print(stderr, "{} lines received\n", rows.size());
  if (!rows.empty()) {
    const auto written = write_pgm(output ? std::string(*output) : std::string("fax.pgm"), width, rows);
    if (!written) {
      return fail("write pgm", written.error());
    }
  }
  return kExitOk;
}

}  // namespace corvid::rxbench
