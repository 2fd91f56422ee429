// RTTY as other programs send it: minimodem's speeds, shifts and unshift-on-space
// (testing/fixtures/digi/make_rtty_speeds.sh).
#include "corvid/digi/rtty.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/fixture_audio.hpp"
#include "corvid/testing/signal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvid::digi {
namespace {

namespace sig = corvid::testing;

constexpr uint32_t kRate = 12000;

// Feeds the recording to the decoder in blocks of 1024 samples, the last one shorter, and joins
// the text of those pushes that return a result. The decoder is taken by reference so that the
// caller can afterwards ask the same object which speed, shift and mark it found.
std::string decode(Rtty& rtty, const std::vector<float>& samples) {
  std::string text;
  for (std::size_t at = 0; at < samples.size(); at += 1024) {
    const auto n = std::min<std::size_t>(1024, samples.size() - at);
    if (auto r = rtty.push(std::span<const float>(samples).subspan(at, n))) text += r->first;
  }
  return text;
}

// The fixture with a second of quiet after it, so that its last characters are decoded.
std::vector<float> fixture(const std::string& name) {
  auto audio = sig::fixture_u8("digi/" + name);
  // `resize` fills the added second with zeros. The length is counted at kRate, so it is one
  // second only for a recording made at 12000 Hz.
  audio.resize(audio.size() + kRate, 0.0f);
  return audio;
}

TEST(RttyOnTheAir, EverySpeedAndShiftIsFoundAndDecodedFromTheStart) {
  struct Case {
    const char* file;
    float baud, shift, mark;
    const char* text;
  };
  const Case cases[] = {
      {"rtty_45_425_12k.wav", 45.45f, 425.0f, 2125.0f, "CQ CQ DE DL1ABC DL1ABC PSE K\n"},
      {"rtty_50_450_12k.wav", 50.0f, 450.0f, 1900.0f, "QST DE DL1ABC QRV 14083 KHZ\n"},
      {"rtty_75_850_12k.wav", 75.0f, 850.0f, 2125.0f,
       "ZCZC WX 1200 UTC WIND 270 15KT VIS 10KM QNH 1013 NNNN\n"},
      {"rtty_75_170_12k.wav", 75.0f, 170.0f, 1615.0f, "CQ CQ CQ DE DL1ABC DL1ABC DL1ABC PSE K\n"},
  };
  for (const auto& c : cases) {
    // A new decoder for each file, so that nothing found in one recording can help with the next.
    Rtty rtty(kRate);
    EXPECT_EQ(decode(rtty, fixture(c.file)), c.text) << c.file;
    EXPECT_EQ(rtty.baud(), c.baud) << c.file;
    EXPECT_EQ(rtty.shift(), c.shift) << c.file;
    EXPECT_NEAR(rtty.mark(), c.mark, 10.0f) << c.file;
    // The mark may be 10 Hz off, but the distance between the tones must be exact: in the first
    // case the space must lie 425 Hz below whatever mark was found.
    EXPECT_EQ(rtty.mark() - rtty.space(), c.shift) << c.file;
  }
}

// minimodem sends "599 014" and then the next words without a letters shift.
TEST(RttyOnTheAir, ContestExchangeWithFiguresComesOutExactly) {
  const auto audio = fixture("rtty_contest_12k.wav");
  Rtty rtty(kRate);
  EXPECT_EQ(decode(rtty, audio), "CQ TEST DL1ABC TEST\nK1XYZ 599 014 014 DL1ABC\nTU 73 DL1ABC TEST\n");
  EXPECT_EQ(rtty.baud(), 45.45f);
  EXPECT_EQ(rtty.shift(), 170.0f);

  // Without unshift-on-space the decoder is still in figures after "014", so the D and L of the
  // next word come out as $ and ).
  Rtty keeping(kRate, RttySpace::kKeepShift);
  EXPECT_THAT(decode(keeping, audio), ::testing::HasSubstr("K1XYZ 599 014 014 $)1ABC"));
}

TEST(RttyOnTheAir, WeakContestExchangeKeepsItsWords) {
  auto audio = fixture("rtty_contest_12k.wav");
  // Measured before the noise goes in, and over the quiet second too, so it lies a little below
  // the power of the transmission alone.
  const double power = sig::mean_power(audio);
  sig::add_noise(audio, kRate, 0.0, power, 3);
  Rtty rtty(kRate);
  const auto text = decode(rtty, audio);
  EXPECT_THAT(text, ::testing::HasSubstr("599 014"));
  EXPECT_THAT(text, ::testing::HasSubstr("TU 73 DL1ABC TEST"));
}

}  // namespace
}  // namespace corvid::digi
