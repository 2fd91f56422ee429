#include "commands.hpp"
#include "picture_rows.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/sstv/sstv.hpp"

#include <fmt/core.h>

#include <string>

namespace corvid::rxbench {

// Decodes SSTV pictures from a WAV file into P6 files (PNG when the output name ends in .png), named as "fax" names its pictures (the
// last one under the output name, sstv.ppm by default; earlier ones as <stem>.<n>.ppm).
int cmd_sstv(const Args& args) {
  auto input = open_wav_arg(args, 2);
  if (!input) {
    return kExitFailure;
  }
  print_preamble(*input);
  auto decoder = sstv::Sstv::create(input->rate());
  if (!decoder) {
    return fail("wav", fmt::format("{} ({})", decoder.error(), input->name()));
  }
  PictureFiles files;
  files.output = args.at(3) ? std::string(*args.at(3)) : std::string("sstv.ppm");
  files.netpbm_extension = "ppm";
  files.pixels = Pixels::Rgb;
  // Rows come by index (Robot 36 hands out two at once); a row never received stays black.
  files.keep = [](const sstv::SstvEvent::Line& line, RgbRows& rows) {
    place_row(rows, line.y, line.rgb, 3 * std::size_t(line.width));
  };
  files.start_detail = [](const sstv::SstvEvent::Start& start) {
    return fmt::format(" {} {}x{}", start.mode, start.width, start.height);
  };
  return decode_picture_file(*input, [&](std::span<const float> chunk) { return decoder->push(chunk); }, files);
}

}  // namespace corvid::rxbench
