/*
 * Runs a recording through a picture decoder and writes the pictures it finds.
 * decode_picture_file() feeds chunks to `push` and keeps the rows of one picture in memory,
 * writing them when the next picture starts or the input ends. The first write failure is
 * remembered and decides the result. The small helpers build rows and file names.
 */
#include "picture_rows.hpp"

#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"
#include "progress.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvid::rxbench {

std::vector<uint8_t> grey_row(std::span<const uint8_t> rgb) {
  std::vector<uint8_t> grey;
  grey.reserve(rgb.size() / 3);
  for (std::size_t k = 0; k < rgb.size(); k += 3) grey.push_back(rgb[k]);
  return grey;
}

std::string numbered_picture(std::string_view stem, int32_t number, std::string_view extension) {
  return fmt::format("{}.{}.{}", stem, number, extension);
}

int decode_picture_file(WavInput& input,
                        const std::function<std::vector<sstv::SstvEvent>(std::span<const float>)>& push,
                        const PictureFiles& files) {
  const bool png = is_png_name(files.output);
  // The extension as typed, so that "x.PNG" numbers its pictures x.1.PNG.
  const std::string extension =
      png ? files.output.substr(files.output.size() - 3) : std::string(files.netpbm_extension);
  const std::string context = fmt::format("write {}", png ? "png" : files.netpbm_extension);
  // A picture that cannot be written is known before minutes of decoding, not after.
  if (const auto writable = check_output_path(files.output); !writable) return fail(context, writable.error());
  // All trailing extensions go, so "x.ppm.ppm" gives the stem "x" and the earlier pictures
  // x.1.ppm, x.2.ppm.
  std::string stem = files.output;
  const std::string suffix = fmt::format(".{}", extension);
  while (stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
  RgbRows rows;
  uint64_t width = 0;
  int32_t picture = 0;
  std::string failure;
  const auto write = [&](const std::string& path) {
    hide_progress();
    if (const auto written = write_picture(path, width, rows, files.pixels); !written && failure.empty()) {
      failure = fmt::format("{} ({})", written.error(), path);
    }
  };

  const bool read = input.feed(kChunk, [&](std::span<const float> chunk, double t) {
    // After a failed write the remaining chunks are passed over without decoding, and the failure
    // is reported once feed() returns.
    if (!failure.empty()) return;
    for (const auto& event : push(chunk)) {
      if (const auto* start = event.as<sstv::SstvEvent::Start>()) {
        ++picture;
        // `picture` already counts the new picture, while rows and width still belong to the one
        // before, hence the number less one and the write ahead of the new width. A picture
        // without rows leaves a gap in the numbers.
        if (!rows.empty()) {
          write(numbered_picture(stem, picture - 1, extension));
          rows.clear();
        }
        width = start->width;
        hide_progress();
        fmt::print(stderr, "{:6.1}s picture {} start{}\n", num(t), picture, files.start_detail(*start));
      } else if (const auto* line = event.as<sstv::SstvEvent::Line>()) {
        files.keep(*line, rows);
      } else if (const auto* done = event.as<sstv::SstvEvent::Done>()) {
        hide_progress();
        fmt::print(stderr, "{:6.1}s picture {} done, {} lines\n", num(t), picture, done->rows);
      }
    }
  });
  // Checked before `read`, so a failed write is the error reported even if reading failed as well.
  if (!failure.empty()) {
    return fail(context, failure);
  }
  if (!read) {
    return kExitFailure;
  }
  fmt::print(stderr, "{} lines received\n", rows.size());
  // The last picture gets the output name as typed, without a number. An input without rows writes
  // no file and still succeeds.
  if (!rows.empty()) {
    write(files.output);
    if (!failure.empty()) return fail(context, failure);
  }
  return kExitOk;
}

void place_row(RgbRows& rows, std::size_t y, std::vector<uint8_t> row, std::size_t row_bytes) {
  // With 3 rows stored and y = 5, the picture grows to 6 rows: 3 and 4 stay zero and 5 is replaced
  // below. A row sent again overwrites the earlier one.
  if (rows.size() <= y) rows.resize(y + 1, std::vector<uint8_t>(row_bytes, 0));
  rows[y] = std::move(row);
}

}  // namespace corvid::rxbench
