#include "commands.hpp"
#include "picture_rows.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/sstv/sstv.hpp"

#include <fmt/core.h>

#include <string>

namespace corvid::rxbench {

// Decodes SSTV pictures from a WAV file into P6 files, named as "fax" names its pictures (the
// last one under the output name, sstv.ppm by default; earlier ones as <stem>.<n>.ppm).
int cmd_sstv(const Args& args) {
  const auto audio = load_wav_arg(args, 2);
  if (!audio) {
    return kExitFailure;
  }
  print_preamble(*audio);
  auto decoder = sstv::Sstv::create(audio->rate);
  if (!decoder) {
    return fail("wav", fmt::format("{} ({})", decoder.error(), *args.at(2)));
  }
  PictureFiles files;
  files.output = args.at(3) ? std::string(*args.at(3)) : std::string("sstv.ppm");
  files.extension = "ppm";
  files.context = "write ppm";
  files.write = write_ppm;
  // Rows come by index (Robot 36 hands out two at once); a row never received stays black.
  files.keep = [](const sstv::SstvEvent::Line& line, RgbRows& rows) {
    place_row(rows, line.y, line.rgb, 3 * std::size_t(line.width));
  };
  files.start_detail = [](const sstv::SstvEvent::Start& start) {
    return fmt::format(" {} {}x{}", start.mode, start.width, start.height);
  };
  return decode_picture_file(*audio, [&](std::span<const float> chunk) { return decoder->push(chunk); }, files);
}

}  // namespace corvid::rxbench
