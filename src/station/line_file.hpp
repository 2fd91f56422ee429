#pragma once
// A file that lines are appended to ("-": standard output). strftime fields in the path (%Y%m%d)
// start a new file when a line's UTC time gives the path another name.
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

namespace corvid::station {

class LineFile {
 public:
  explicit LineFile(std::string path_pattern);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // `line` with its "\n"; errors name the file.
  std::expected<void, std::string> append(std::string_view line, double unix_seconds);
  void flush();
  std::string path_for(double unix_seconds) const;

 private:
  std::string pattern_;
  std::string open_path_;
  std::FILE* file_ = nullptr;
};

}  // namespace corvid::station
