#pragma once
// The text files WSJT-X and wsprd keep, for the scripts people already run on them: ALL.TXT for
// FT8, FT4 and MSK144 decodes and ALL_WSPR.TXT for WSPR decodes, a line appended per spot in the
// layouts those programs write.
#include "corvid/station/output.hpp"
#include "line_file.hpp"

#include <optional>
#include <string>

namespace corvid::station {

// "261219_120015    14.074 Rx FT8    -12  0.3 1234 CQ K1ABC FN42" (with "\n"); nothing for a
// record that is no FT8, FT4 or MSK144 decode.
std::optional<std::string> all_txt_line(const Record& record);
// "261219 1200 -21  0.33  14.0970912  K1ABC FN42 37           0  0.00  1  1    0  0   0     0     0"
// (with "\n"); nothing for a record that is no WSPR decode. The drift is the decoder's, in whole
// hertz; what it does not report (sync and wsprd's search statistics) is written as 0.
std::optional<std::string> all_wspr_line(const Record& record);

class WsjtxFileOutput final : public Output {
 public:
  enum class Layout { all_txt, all_wspr };
  WsjtxFileOutput(Layout layout, std::string path_pattern) : layout_(layout), file_(std::move(path_pattern)) {}

  std::expected<void, std::string> write(const Record& record) override;
  void flush() override { file_.flush(); }

 private:
  Layout layout_;
  LineFile file_;
};

}  // namespace corvid::station
