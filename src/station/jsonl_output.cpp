#include "jsonl_output.hpp"

#include "corvid/util/json.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace corvid::station {

JsonlOutput::JsonlOutput(std::string path_pattern) : pattern_(std::move(path_pattern)) {}

JsonlOutput::~JsonlOutput() {
  if (file_ && file_ != stdout) std::fclose(file_);
}

std::string JsonlOutput::path_for(double unix_seconds) const {
  if (pattern_.find('%') == std::string::npos) return pattern_;
  const auto whole = static_cast<std::time_t>(std::floor(std::max(unix_seconds, 0.0)));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char name[4096];
  const std::size_t n = std::strftime(name, sizeof name, pattern_.c_str(), &utc);
  return n > 0 ? std::string(name, n) : pattern_;
}

std::expected<void, std::string> JsonlOutput::write(const Record& record) {
  if (pattern_ == "-") {
    file_ = stdout;
  } else if (const std::string path = path_for(record.time); !file_ || path != open_path_) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "ae");
    open_path_ = path;
    if (!file_) return std::unexpected(fmt::format("jsonl {}: {}", path, std::strerror(errno)));
  }
  const std::string line = util::to_text(to_json(record)) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    return std::unexpected(fmt::format("jsonl {}: {}", open_path_.empty() ? "-" : open_path_, std::strerror(errno)));
  }
  return {};
}

void JsonlOutput::flush() {
  if (file_) std::fflush(file_);
}

}  // namespace corvid::station
