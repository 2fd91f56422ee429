// "rxbench decode cw": where the tone is searched when the command line gives no range, or part
// of one.
#include "corvid/testing/fixture_audio.hpp"
#include "program_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(DecodeCwRange, UntypedEdgesAreThoseOfTheWholeBandTypedOnesAreKept) {
  rxbench_tests::Folder dir;
  // ebook2cw at 10 wpm on 850 Hz, outside the usual 300..700 Hz.
  const auto audio = corvid::testing::fixture_u8("digi/cw_10wpm_8k.wav");
  const auto wav = dir.file("cw850.wav");
  ASSERT_TRUE(corvid::rxbench::write_wav(wav, 8000, std::span<const float>(audio), 1.0f));
  struct Case {
    std::vector<std::string> range;
    std::string text, tone;
  };
  const Case cases[] = {
      {{}, "CQ CQ DE DL1ABC K \n", "tone 850 Hz\n"},
      {{"600"}, "CQ CQ DE DL1ABC K \n", "tone 850 Hz\n"},
      {{"300", "700"}, "\n", "tone 0 Hz\n"},
      {{"", "1000"}, "CQ CQ DE DL1ABC K \n", "tone 850 Hz\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"decode", "cw", wav};
    args.insert(args.end(), c.range.begin(), c.range.end());
    const auto r = rxbench_tests::rxbench(args, dir.str());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.text) << c.range.size();
    EXPECT_TRUE(r.err.ends_with(c.tone)) << r.err;
  }
}
