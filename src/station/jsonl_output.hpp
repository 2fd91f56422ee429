#pragma once
// One JSON object per line for every record, to a file ("-": standard output). strftime fields in
// the path (%Y%m%d) start a new file when the record's UTC day has another name.
#include "corvid/station/output.hpp"
#include "line_file.hpp"

#include <string>

namespace corvid::station {

class JsonlOutput final : public Output {
 public:
  explicit JsonlOutput(std::string path_pattern) : file_(std::move(path_pattern)) {}

  std::expected<void, std::string> write(const Record& record) override;
  void flush() override { file_.flush(); }

  std::string path_for(double unix_seconds) const { return file_.path_for(unix_seconds); }

 private:
  LineFile file_;
};

}  // namespace corvid::station
