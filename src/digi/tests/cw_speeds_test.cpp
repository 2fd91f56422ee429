// Morse at the speeds people send, from ebook2cw (testing/fixtures/digi/make_cw_speeds.sh).
#include "corvid/digi/cw.hpp"
#include "corvid/testing/fixture_audio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvid::digi {
namespace {

namespace sig = corvid::testing;

std::string decode(Cw& cw, const std::vector<float>& samples) {
  std::string text;
  // Feeding 1024 samples at a time makes characters straddle calls, so the decoder has to carry
  // its state from one push to the next; the last piece may be shorter.
  for (std::size_t at = 0; at < samples.size(); at += 1024) {
    const auto n = std::min<std::size_t>(1024, samples.size() - at);
    if (auto r = cw.push(std::span<const float>(samples).subspan(at, n))) text += r->first;
  }
  return text;
}

TEST(CwSpeeds, FiveToFiftyWpmDecodeWholeFromTheFirstWord) {
  struct Case {
    const char* file;
    uint32_t rate;
    float tone, dot_ms;
    const char* text;
  };
  // The dot length is 1200 ms divided by the speed in wpm: 240 at 5 wpm, 24 at 50.
  const Case cases[] = {
      {"cw_5wpm_4k.wav", 4000, 600, 240, "CQ DL1ABC K"},
      {"cw_10wpm_8k.wav", 8000, 850, 120, "CQ CQ DE DL1ABC K"},
      {"cw_40wpm_8k.wav", 8000, 700, 30, "CQ CQ DE DL1ABC DL1ABC PSE K"},
      {"cw_50wpm_8k.wav", 8000, 650, 24, "CQ CQ CQ DE DL1ABC DL1ABC DL1ABC PSE K"},
      // 14 wpm, then 35 wpm from "UR" on.
      {"cw_speed_change_8k.wav", 8000, 700, 34, "CQ DE DL1ABC UR RST 599 5NN BK"},
  };
  for (const auto& c : cases) {
    auto audio = sig::fixture_u8("digi/" + std::string(c.file));
    audio.resize(audio.size() + c.rate, 0.0f);  // a second to end the last character
    Cw cw(c.rate, 100.0f, float(c.rate) / 2.0f);
    const auto text = decode(cw, audio);
    // Text that is empty or all spaces gives npos, and npos + 1 wraps to 0, so an empty string is
    // compared.
    EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), c.text) << c.file;
    EXPECT_NEAR(cw.tone(), c.tone, 10.0f) << c.file;
    // Read after the whole file, so the speed change case must end within 25.5 to 42.5 ms, well
    // below the 86 ms of 14 wpm.
    EXPECT_NEAR(cw.dot_ms(), c.dot_ms, 0.25f * c.dot_ms) << c.file;
  }
}

}  // namespace
}  // namespace corvid::digi
