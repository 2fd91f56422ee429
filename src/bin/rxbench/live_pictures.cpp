/*
 * Collects the rows of one incoming picture at a time and writes them to a newly created file.
 * on_event() gathers rows between "start" and "done", and write_pending() encodes and empties
 * them, called from on_event() or from finish(). Both callers hold the mutex, which
 * write_pending() does not take itself.
 */
#include "live_pictures.hpp"

#include "corvid/fax/fax.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/rxbench/files.hpp"
#include "picture_rows.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace corvid::rxbench {
namespace {

// A folder full of earlier pictures is searched this far for a free name.
constexpr int32_t kMaxNumbersTried = 100000;

}  // namespace

bool LivePictures::png_from_environment() {
  const char* value = std::getenv("RXBENCH_PICTURES");
  return value != nullptr && std::string_view(value) == "png";
}

void LivePictures::on_event(const util::Json& body, std::string_view prefix) {
  const std::string_view kind = util::json_string(body, "kind");
  std::lock_guard lock(mutex_);
  if (kind == "start") {
    // The old picture must go out before the fields below change, because write_pending() reads
    // its number, colour kind and width from them.
    write_pending();
    ++picture_;
    grey_ = util::json_string(body, "mode") == fax::kMode;
    width_ = util::json_unsigned(body, "width").value_or(0);
    height_ = util::json_unsigned(body, "height").value_or(0);
    fmt::print(stderr, "{} picture {} start\n", prefix, picture_);
  } else if (kind == "line") {
    const auto y = util::json_unsigned(body, "y");
    if (!y || *y >= height_) return;  // no place in the picture announced
    auto row = receiver::b64_decode(util::json_string(body, "rgb"));
    // One byte a pixel in grey, three in colour: a row of width 320 takes 320 or 960 bytes.
    const std::size_t row_bytes = grey_ ? width_ : 3 * width_;
    place_row(rows_, *y, grey_ ? grey_row(row) : std::move(row), row_bytes);
  } else if (kind == "done") {
    fmt::print(stderr, "{} picture {} done, {} lines\n", prefix, picture_,
               util::json_unsigned(body, "lines").value_or(0));
    write_pending();
  }
}

void LivePictures::write_pending() {
  // Empty rows mean nothing is pending, so a "start" or finish() after a "done" does not write the
  // same picture twice.
  if (rows_.empty()) return;
  const std::string_view stem = grey_ ? "fax" : "sstv";
  const std::string_view extension = png_ ? "png" : grey_ ? "pgm" : "ppm";
  const std::string context = fmt::format("write {}", extension);
  const Pixels pixels = grey_ ? Pixels::Grey : Pixels::Rgb;
  const auto report = [&](std::string reason) {
    // The first failure is kept for finish(); later ones are dropped. The rows go either way, so
    // the next picture starts empty.
    if (!failure_) failure_ = Failure{context, std::move(reason)};
    rows_.clear();
  };
  const auto image = picture_image(fmt::format(".{}", extension), width_, rows_, pixels);
  if (!image) return report(image.error());
  // With numbers 1 to 3 taken, picture 1 becomes file 4 and next_free_ 5, so picture 2 tries 5 at
  // once instead of searching again from 2.
  for (int32_t number = std::max(picture_, next_free_);; ++number) {
    const auto path = (std::filesystem::path(folder_) / numbered_picture(stem, number, extension)).string();
    const auto created = create_new_file(path, *image);
    if (!created) return report(fmt::format("{} ({})", created.error(), path));
    // False without an error means that the name exists, and the loop moves on to the next number.
    if (*created) {
      fmt::print(stderr, "wrote {} ({}x{})\n", path, width_, rows_.size());
      next_free_ = number + 1;
      break;
    }
    if (number - picture_ >= kMaxNumbersTried) {
      return report(fmt::format("every name from {} to {} is taken", numbered_picture(stem, picture_, extension),
                                numbered_picture(stem, number, extension)));
    }
  }
  rows_.clear();
}

std::optional<LivePictures::Failure> LivePictures::finish() {
  std::lock_guard lock(mutex_);
  write_pending();
  return failure_;
}

}  // namespace corvid::rxbench
