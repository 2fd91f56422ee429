#include "commands.hpp"
#include "picture_rows.hpp"
#include "corvid/fax/fax.hpp"
#include "corvid/rxbench/command.hpp"

#include <fmt/core.h>

#include <string>

namespace corvid::rxbench {

// Decodes weather-fax pictures from a WAV file into P5 files (PNG when the output name ends in
// .png). While a file holds several pictures,
// each earlier one is written as <stem>.<n>.pgm when the next one starts; the last one goes to the
// output name as typed (fax.pgm by default).
int cmd_fax(const Args& args) {
  auto input = open_wav_arg(args, 2);
  if (!input) {
    return kExitFailure;
  }
  print_preamble(*input);
  auto decoder = fax::Fax::create(input->rate());
  if (!decoder) {
    return fail("wav", fmt::format("{} ({})", decoder.error(), input->name()));
  }
  PictureFiles files;
  files.output = args.at(3) ? std::string(*args.at(3)) : std::string("fax.pgm");
  files.netpbm_extension = "pgm";
  files.pixels = Pixels::Grey;
  files.keep = [](const sstv::SstvEvent::Line& line, RgbRows& rows) { rows.push_back(grey_row(line.rgb)); };
  files.start_detail = [](const sstv::SstvEvent::Start&) { return std::string(); };
  return decode_picture_file(*input, [&](std::span<const float> chunk) { return decoder->push(chunk); }, files);
}

}  // namespace corvid::rxbench
