/*
 * Turns a WAV recording into a grey spectrogram picture. The output path and frequency range are
 * checked first, then the whole file is fed to the spectrogram, and only then are the rows taken
 * from it and written in one go.
 */
#include "commands.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/text.hpp"
#include "waterfall_picture.hpp"

#include <fmt/core.h>

#include <string>

namespace corvid::rxbench {

// rxbench waterfall FILE.wav OUT.png [LOW] [HIGH]: the recording's spectrogram as a picture, LOW to
// HIGH Hz across (the whole band up to half the rate by default), time down.
int cmd_waterfall(const Args& args) {
  auto input = open_wav_arg(args, 2);
  if (!input) {
    return kExitFailure;
  }
  const auto out = args.require(3, "output picture");
  if (!out) {
    return kExitFailure;
  }
  const std::string context = is_png_name(*out) ? "write png" : "write pgm";
  // Checked before the recording is processed, so a bad path does not cost a full pass over a long
  // file.
  if (const auto writable = check_output_path(*out); !writable) {
    return fail(context, writable.error());
  }
  print_preamble(*input);
  const double nyquist = input->rate() / 2.0;
  const double low = args.f64(4, 0.0);
  const double high = args.f64(5, nyquist);
  // Written as a negated condition so that NaN, which fails every comparison, is refused too. At
  // 12000 Hz the limit is 6000, so 300 to 7000 is refused.
  if (input->rate() == 0 || !(low >= 0.0 && low < high && high <= nyquist)) {
    return fail("waterfall", fmt::format("the range must lie within 0 to {} Hz, low below high, not {} to {} Hz",
                                         num(nyquist), num(low), num(high)));
  }
  Spectrogram spectrogram(input->rate(), low, high);
  if (!input->feed(kChunk, [&](std::span<const float> chunk, double) { spectrogram.push(chunk); })) {
    return kExitFailure;
  }
  const auto rows = spectrogram.picture();
  // N columns have N - 1 steps between them: 5 columns from 0 to 4000 Hz give 1000 Hz per column.
  // A single column divides by 1 instead of 0 and shows 0.
  fmt::print(stderr, "waterfall {:.0f}..{:.0f} Hz, {:.2f} Hz per column, {:.2f} s per row\n",
             spectrogram.column_hz(0), spectrogram.column_hz(spectrogram.width() - 1),
             (spectrogram.column_hz(spectrogram.width() - 1) - spectrogram.column_hz(0)) /
                 static_cast<double>(spectrogram.width() > 1 ? spectrogram.width() - 1 : 1),
             spectrogram.seconds_per_row());
  if (const auto written = write_picture(*out, spectrogram.width(), rows, Pixels::Grey); !written) {
    return fail(context, fmt::format("{} ({})", written.error(), *out));
  }
  return kExitOk;
}

}  // namespace corvid::rxbench
