/*
 * Appends lines to a file whose name can follow the time: append() expands the pattern for each
 * line and reopens only when the name changes. Standard output is borrowed and stays open.
 */
#include "line_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace corvid::station {

LineFile::LineFile(std::string path_pattern) : pattern_(std::move(path_pattern)) {}

LineFile::~LineFile() {
  if (file_ && file_ != stdout) std::fclose(file_);
}

std::string LineFile::path_for(double unix_seconds) const {
  if (pattern_.find('%') == std::string::npos) return pattern_;
  const auto whole = static_cast<std::time_t>(std::floor(std::max(unix_seconds, 0.0)));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char name[4096];
  const std::size_t n = std::strftime(name, sizeof name, pattern_.c_str(), &utc);
  // strftime gives 0 when the name does not fit the buffer; the pattern itself is then the name.
  return n > 0 ? std::string(name, n) : pattern_;
}

std::expected<void, std::string> LineFile::append(std::string_view line, double unix_seconds) {
  if (pattern_ == "-") {
    file_ = stdout;
  } else if (const std::string path = path_for(unix_seconds); !file_ || path != open_path_) {
    if (file_) std::fclose(file_);
    // A failed open leaves file_ null, so the next line tries again.
    file_ = std::fopen(path.c_str(), "ae");
    open_path_ = path;
    if (!file_) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    return std::unexpected(fmt::format("{}: {}", open_path_.empty() ? "-" : open_path_, std::strerror(errno)));
  }
  return {};
}

void LineFile::flush() {
  if (file_) std::fflush(file_);
}

}  // namespace corvid::station
