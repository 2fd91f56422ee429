#pragma once
// One JSON object per line for every record, to a file ("-": standard output). strftime fields in
// the path (%Y%m%d) start a new file when the record's UTC day has another name.
#include "corvid/station/output.hpp"

#include <cstdio>
#include <string>

namespace corvid::station {

class JsonlOutput final : public Output {
 public:
  explicit JsonlOutput(std::string path_pattern);
  ~JsonlOutput() override;

  std::expected<void, std::string> write(const Record& record) override;
  void flush() override;

  std::string path_for(double unix_seconds) const;

 private:
  std::string pattern_;
  std::string open_path_;
  std::FILE* file_ = nullptr;
};

}  // namespace corvid::station
