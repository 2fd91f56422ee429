#pragma once
// The receiver's own waterfall as a picture: the "rx:wf" lines of a listening session, one row
// each from the top, written as a grey PNG when the session ends ("waterfall=OUT.png"). The picture
// is the only memory it takes, and that is bounded: past kMaxRows rows, pairs of rows are merged
// (the brighter pixel of each pair kept, so that short signals stay visible).
#include "corvid/rxbench/files.hpp"
#include "corvid/util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace corvid::rxbench {

class WaterfallLines {
 public:
  explicit WaterfallLines(std::string path) : path_(std::move(path)) {}

  // One "rx:wf" body; its "bins" (Base64) become a row. Called on the receiver's threads.
  void add(const util::Json& body);

  // Writes the picture and reports "wrote <path> (<w>x<h>)", or says that no line came. The
  // failure names the path.
  std::expected<void, std::string> finish();

  const std::string& path() const { return path_; }

  static constexpr std::size_t kMaxRows = 2000;

 private:
  std::string path_;
  std::mutex mutex_;
  GreyRows rows_;
  uint64_t width_ = 0;
  std::size_t lines_per_row_ = 1;
  std::size_t pending_lines_ = 0;  // merged into the last row so far
};

}  // namespace corvid::rxbench
