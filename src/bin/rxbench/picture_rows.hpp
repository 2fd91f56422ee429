#pragma once
// What the picture commands share: grey rows of fax pictures, the names of numbered pictures and
// the run of a file through a picture decoder.
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/sstv/event.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::rxbench {

// The red byte of every pixel (a fax row carries its grey level in all three).
std::vector<uint8_t> grey_row(std::span<const uint8_t> rgb);

// Puts `row` at index y of the picture; rows missed on the way stay black (`row_bytes` zeros).
void place_row(RgbRows& rows, std::size_t y, std::vector<uint8_t> row, std::size_t row_bytes);

// "<stem>.<number>.<extension>", the name of the number-th picture of a session or file.
std::string numbered_picture(std::string_view stem, int32_t number, std::string_view extension);

// How "fax" and "sstv" turn a file's picture events into picture files.
struct PictureFiles {
  std::string output;                // the last picture's file, as typed or the command's default
  std::string_view netpbm_extension;  // "pgm" or "ppm": the format of names that do not end in .png
  Pixels pixels = Pixels::Grey;
  // Stores one row of the current picture in `rows`.
  std::function<void(const sstv::SstvEvent::Line&, RgbRows& rows)> keep;
  // What follows "picture <n> start" in the trace ("" or " <mode> <w>x<h>").
  std::function<std::string(const sstv::SstvEvent::Start&)> start_detail;
};

// Checks that the output can be written, then feeds the input to `push` chunk by chunk; while it
// holds several pictures, each earlier one is written as <stem>.<n>.<extension> (the stem being
// the output without trailing .<extension>s) when the next one starts, the last one to the
// output. PNG for an output ending in .png, the Netpbm format otherwise; a failure reads
// "write <extension>: <reason> (<path>)". Traces "picture <n> start" / "picture <n> done, <m>
// lines" and "<rows> lines received" on stderr. The exit status.
int decode_picture_file(WavInput& input,
                        const std::function<std::vector<sstv::SstvEvent>(std::span<const float>)>& push,
                        const PictureFiles& files);

}  // namespace corvid::rxbench
