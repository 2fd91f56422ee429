#include "live_pictures.hpp"

#include "corvid/fax/fax.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/rxbench/files.hpp"
#include "picture_rows.hpp"

#include <fmt/core.h>

#include <filesystem>

namespace corvid::rxbench {

void LivePictures::on_event(const util::Json& body, std::string_view prefix) {
  const std::string_view kind = util::json_string(body, "kind");
  std::lock_guard lock(mutex_);
  if (kind == "start") {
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
    const std::size_t row_bytes = grey_ ? width_ : 3 * width_;
    place_row(rows_, *y, grey_ ? grey_row(row) : std::move(row), row_bytes);
  } else if (kind == "done") {
    fmt::print(stderr, "{} picture {} done, {} lines\n", prefix, picture_,
               util::json_unsigned(body, "lines").value_or(0));
    write_pending();
  }
}

void LivePictures::write_pending() {
  if (rows_.empty()) return;
  const auto path = [&](std::string_view stem, std::string_view extension) {
    return (std::filesystem::path(folder_) / numbered_picture(stem, picture_, extension)).string();
  };
  const auto written = grey_ ? write_pgm(path("fax", "pgm"), width_, rows_)
                             : write_ppm(path("sstv", "ppm"), width_, rows_);
  if (!written && !failure_) failure_ = Failure{grey_ ? "write pgm" : "write ppm", written.error()};
  rows_.clear();
}

std::optional<LivePictures::Failure> LivePictures::finish() {
  std::lock_guard lock(mutex_);
  write_pending();
  return failure_;
}

}  // namespace corvid::rxbench
