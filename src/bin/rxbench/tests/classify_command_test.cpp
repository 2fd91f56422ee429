// "rxbench classify": the classifier over a recording from an independent generator, one line per
// detection.
#include "program_support.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

TEST(ClassifyCommand, OneLinePerDetectionOfMinimodemsRtty) {
  rxbench_tests::Folder dir;
  const auto r = rxbench_tests::rxbench({"classify", rxbench_tests::fixture_path("classify/rtty_170.wav")}, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("72000 samples at 12000 Hz (6.0 s)\n")) << r.err;
  static const std::regex line(R"( +(\d+\.\d)s (\w+) +conf (\d\.\d\d)  +(\d+\.\d) Hz  width +(\d+\.\d) Hz)");
  std::istringstream out(r.out);
  int lines = 0;
  double last_t = -1.0;
  for (std::string text; std::getline(out, text); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(m[2], "rtty") << text;
    EXPECT_NEAR(std::stod(m[4]), 2125.0, 8.0) << text;  // minimodem's mark tone
    EXPECT_GT(std::stod(m[1]), last_t);
    last_t = std::stod(m[1]);
  }
  // Two seconds to fill the window, then one a second.
  EXPECT_GE(lines, 4);
  EXPECT_NE(r.err.find(std::to_string(lines) + " detections\n"), std::string::npos) << r.err;
}
