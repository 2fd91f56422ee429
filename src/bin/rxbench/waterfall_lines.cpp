/*
 * Decodes waterfall lines into rows of bytes as they arrive and writes them out as one picture at
 * the end. Adding and finishing take the same mutex, since lines come in on other threads; the
 * first line that decodes to something fixes the width.
 */
#include "waterfall_lines.hpp"

#include "corvid/receiver/base64.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace corvid::rxbench {
namespace {


// Keeps the width of `row`; bytes of `other` beyond it are ignored.
void merge_into(std::vector<uint8_t>& row, const std::vector<uint8_t>& other) {
  for (std::size_t k = 0; k < row.size() && k < other.size(); ++k) row[k] = std::max(row[k], other[k]);
}

}  // namespace

void WaterfallLines::add(const util::Json& body) {
  auto bins = receiver::b64_decode(util::json_string(body, "bins"));
  if (bins.empty()) return;
  std::lock_guard lock(mutex_);
  if (width_ == 0) width_ = bins.size();
  bins.resize(static_cast<std::size_t>(width_), 0);  // a line of another width is fitted to the first
  if (pending_lines_ > 0) {
    merge_into(rows_.back(), bins);
  } else {
    rows_.push_back(std::move(bins));
  }
  if (++pending_lines_ == lines_per_row_) pending_lines_ = 0;
  // Waiting for a complete last row means that every row stands for the same number of lines.
  if (rows_.size() >= 2 * kMaxRows && pending_lines_ == 0) {
    for (std::size_t r = 0; r < rows_.size() / 2; ++r) {
      rows_[r] = std::move(rows_[2 * r]);
      merge_into(rows_[r], rows_[2 * r + 1]);
    }
    rows_.resize(rows_.size() / 2);
    lines_per_row_ *= 2;
  }
}

std::expected<void, std::string> WaterfallLines::finish() {
  std::lock_guard lock(mutex_);
  // A session without lines counts as a success and leaves no file.
  if (rows_.empty()) {
    fmt::print(stderr, "no waterfall lines received, {} not written\n", path_);
    return {};
  }
  if (auto written = write_picture(path_, width_, rows_, Pixels::Grey); !written) {
    return std::unexpected(fmt::format("{} ({})", written.error(), path_));
  }
  return {};
}

}  // namespace corvid::rxbench
