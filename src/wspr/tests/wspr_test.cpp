#include "corvid/testing/signal.hpp"
#include "corvid/testing/wspr.hpp"
#include "corvid/wspr/code.hpp"
#include "corvid/wspr/wspr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvid::wspr {
namespace {

namespace sig = corvid::testing;
constexpr double kRate = 12000.0;

std::vector<float> slot(double seconds = 114.0) {
  return std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f);
}

const WsprDecode* find(const std::vector<WsprDecode>& got, const std::string& call) {
  for (const auto& d : got) {
    if (d.call == call) return &d;
  }
  return nullptr;
}

TEST(WsprCode, ChannelSymbolsMatchReferenceEncoder) {
  std::ifstream in(std::string(CORVID_FIXTURES_DIR) + "/wspr/golden_symbols.txt");
  ASSERT_TRUE(in) << "missing golden table";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto bar = line.find('|');
    std::istringstream msg(line.substr(0, bar));
    std::string call, grid;
    int power = 0;
    msg >> call >> grid >> power;
    const auto tones = channel_symbols(call, grid, power);
    ASSERT_TRUE(tones) << line;
    std::string text;
    for (auto t : *tones) text.push_back(static_cast<char>('0' + t));
    EXPECT_EQ(text, line.substr(bar + 1)) << call;
    ++checked;
  }
  EXPECT_GE(checked, 5);
}

TEST(WsprCode, RejectsWhatTypeOneCannotCarry) {
  EXPECT_FALSE(pack_message("K1ABCDE", "FN42", 37));
  EXPECT_FALSE(pack_message("KAB", "FN42", 37));   // no digit in the third position
  EXPECT_FALSE(pack_message("K1ABC", "ZZ42", 37));  // field beyond R
  EXPECT_FALSE(pack_message("K1ABC", "FN42", 61));
}

TEST(WsprDecode, SeveralSignalsInNoise) {
  auto audio = slot();
  const std::vector<sig::WsprTone> tx = {
      {"K1ABC", "FN42", 37, 1500.0, 1.0, 0.0, 0.05},
      {"G4XYZ", "IO91", 30, 1440.3, 0.5, 1.5, 0.03},
      {"VK2DEF", "QF56", 0, 1572.1, 1.8, -2.0, 0.03},
      {"W1AW", "FN31", 60, 1410.0, 0.0, 3.0, 0.02},
  };
  for (const auto& t : tx) ASSERT_TRUE(sig::add_wspr(audio, kRate, t));
  // Noise set so that the weakest signal is near -22 dB in 2500 Hz.
  sig::add_noise(audio, kRate, -22.0, 0.02 * 0.02 / 2, 7);
  const auto got = decode(audio, static_cast<uint32_t>(kRate), 1500.0);
  ASSERT_EQ(got.size(), tx.size());
  for (const auto& t : tx) {
    const auto* d = find(got, std::string(t.call));
    ASSERT_NE(d, nullptr) << t.call;
    EXPECT_EQ(d->grid, t.grid);
    EXPECT_EQ(d->power, t.power_dbm);
    EXPECT_NEAR(d->freq, t.freq_hz, 0.5) << t.call;
    EXPECT_NEAR(d->dt, t.start_s, 0.1) << t.call;
    EXPECT_NEAR(d->drift, t.drift_hz, 1.1) << t.call;
    EXPECT_GE(d->snr, -35.0);
    EXPECT_LE(d->snr, 20.0);
    EXPECT_GT(d->sync, 0.0);
  }
}

TEST(WsprDecode, ShortAudioGivesNothing) {
  auto audio = slot(55.0);
  sig::WsprTone t{"K1ABC", "FN42", 37, 1500.0, 0.0, 0.0, 0.5};
  sig::add_wspr(audio, kRate, t);
  EXPECT_TRUE(decode(audio, 12000, 1500.0).empty());
  EXPECT_TRUE(decode(audio, 100, 1500.0).empty());
  EXPECT_TRUE(decode({}, 12000, 1500.0).empty());
}

TEST(WsprDecode, MessageRules) {
  struct Case {
    const char* name;
    sig::WsprTone tone;
    const char* call;  // nullptr: nothing decoded
  };
  const Case cases[] = {
      {"five-character call trimmed", {"K1ABC", "FN42", 37}, "K1ABC"},
      {"four-character call", {"KA9Q", "CM88", 23}, "KA9Q"},
      {"power 5 dBm is not a valid power", {"K1ABC", "FN42", 5}, nullptr},
      {"outside 110 Hz", {"K1ABC", "FN42", 37, 1620.0}, nullptr},
  };
  for (const auto& c : cases) {
    auto audio = slot();
    ASSERT_TRUE(sig::add_wspr(audio, kRate, c.tone)) << c.name;
    sig::add_noise(audio, kRate, -10.0, 7);
    const auto got = decode(audio, 12000, 1500.0);
    if (c.call == nullptr) {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].call, c.call) << c.name;
      EXPECT_EQ(got[0].power, c.tone.power_dbm) << c.name;
    }
  }
}

TEST(WsprDecode, StrongSignalSnrIsClamped) {
  auto audio = slot();
  sig::add_wspr(audio, kRate, {"K1ABC", "FN42", 37, 1500.0, 1.0, 0.0, 0.5});
  sig::add_noise(audio, kRate, 40.0, 3);
  const auto got = decode(audio, 12000, 1500.0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].snr, 20.0);
}

TEST(WsprDecode, SnrFollowsSignalStrength) {
  std::vector<double> snr;
  for (double level : {-20.0, -10.0}) {
    auto audio = slot();
    sig::add_wspr(audio, kRate, {"K1ABC", "FN42", 37, 1500.0, 1.0, 0.0, 0.05});
    sig::add_noise(audio, kRate, level, 0.05 * 0.05 / 2, 5);
    const auto got = decode(audio, 12000, 1500.0);
    ASSERT_EQ(got.size(), 1u) << level;
    snr.push_back(got[0].snr);
  }
  EXPECT_NEAR(snr[1] - snr[0], 10.0, 3.0);
  EXPECT_LT(snr[1], 20.0);
}

}  // namespace
}  // namespace corvid::wspr
