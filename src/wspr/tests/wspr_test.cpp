#include "corvid/testing/signal.hpp"
#include "corvid/testing/wspr.hpp"
#include "corvid/wspr/code.hpp"
#include "corvid/wspr/wspr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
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
    EXPECT_NEAR(d->dt, t.start_s - 1.0, 0.1) << t.call;  // counted from 1 s into the slot
    EXPECT_NEAR(d->drift, t.drift_hz, 1.1) << t.call;
    EXPECT_GE(d->snr, -35.0);
    EXPECT_LE(d->snr, 20.0);
    EXPECT_GT(d->sync, 0.0);
  }
}

// What a fixture's text file says was sent: "CALL GRID POWER OFFSET_HZ SNR" a line, "#" lines
// comments; nothing when the file cannot be read.
struct Sent {
  std::string call, grid;
  int power = 0;
  double offset = 0, snr = 0;
};

std::optional<std::vector<Sent>> sent_signals(const std::string& path) {
  std::ifstream truth(path);
  if (!truth) return std::nullopt;
  std::vector<Sent> out;
  for (std::string line; std::getline(truth, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    Sent s;
    in >> s.call >> s.grid >> s.power >> s.offset >> s.snr;
    out.push_back(s);
  }
  return out;
}

// The reference simulator's slot: four signals at -14 to -21 dB in its own noise, at 375 Hz
// complex baseband. Shifting it up to 1500 Hz by ideal interpolation is a fair test: the audio then
// holds exactly the signals and noise the reference decoder reads from the same file, and our
// mixing down by 1500 Hz and block averaging must recover them as it would from a receiver.
TEST(WsprDecode, ReferenceSimulatorSlot) {
  const std::string dir = std::string(CORVID_FIXTURES_DIR) + "/wspr/";
  const auto c2 = sig::read_c2(dir + "wsprsim_slot.c2");
  ASSERT_TRUE(c2) << c2.error();
  EXPECT_EQ(c2->samples.size(), 45000u);  // 120 s at 375 Hz
  EXPECT_DOUBLE_EQ(c2->dial_mhz, 10.1387);
  const auto audio = sig::c2_to_audio(c2->samples, 1500.0);
  const auto got = decode(audio, 12000, 1500.0);

  const auto sent = sent_signals(dir + "wsprsim_slot.txt");
  ASSERT_TRUE(sent);
  for (const auto& [call, grid, power, offset, snr] : *sent) {
    const auto* d = find(got, call);
    ASSERT_NE(d, nullptr) << call;
    EXPECT_EQ(d->grid, grid) << call;
    EXPECT_EQ(d->power, power) << call;
    EXPECT_NEAR(d->freq, 1500.0 + offset, 0.5) << call;
    EXPECT_NEAR(d->dt, 0.0, 0.1) << call;  // wsprsim starts every signal 1 s in, without drift
    EXPECT_NEAR(d->drift, 0.0, 1.1) << call;
  }
  EXPECT_EQ(sent->size(), 4u);
  EXPECT_EQ(got.size(), sent->size());
}

// Twelve signals from the reference simulator, -28...-12 dB, 4 to 8 Hz apart with weak ones beside
// strong ones: their tones overlap, so the weak ones come out only once the strong ones are
// decoded and subtracted. wsprd decodes all twelve from this file.
TEST(WsprDecode, CrowdedSlot) {
  const std::string dir = std::string(CORVID_FIXTURES_DIR) + "/wspr/";
  const auto c2 = sig::read_c2(dir + "crowded_12.c2");
  ASSERT_TRUE(c2) << c2.error();
  const auto got = decode(sig::c2_to_audio(c2->samples, 1500.0), 12000, 1500.0);
  const auto sent = sent_signals(dir + "crowded_12.txt");
  ASSERT_TRUE(sent);
  for (const auto& [call, grid, power, offset, snr] : *sent) {
    const auto* d = find(got, call);
    ASSERT_NE(d, nullptr) << call << " at " << snr << " dB";
    EXPECT_EQ(d->grid, grid) << call;
    EXPECT_EQ(d->power, power) << call;
    // Overlapping neighbours leave a weak signal's frequency and drift less certain than alone.
    EXPECT_NEAR(d->freq, 1500.0 + offset, 1.0) << call;
    EXPECT_NEAR(d->dt, 0.0, 0.1) << call;
  }
  EXPECT_EQ(sent->size(), 12u);
  EXPECT_EQ(got.size(), sent->size());  // nothing false, nothing twice
}

// Weak signals that need the finer demodulation, at the ends of the time range searched: one that
// starts with the audio (its lags around the fit reach before the first sample) and one that ends
// after it (its last symbols are cut), each alone in a slot.
TEST(WsprDecode, WeakSignalsAtTheEdgesOfTheSlot) {
  struct Case {
    const char* name;
    double start_s;
    double seconds;  // of audio
  };
  const Case cases[] = {
      {"starts with the audio", 0.0, 114.0},
      {"cut off by the end of the audio", 4.0, 112.0},
  };
  for (const auto& c : cases) {
    auto audio = slot(c.seconds);
    ASSERT_TRUE(sig::add_wspr(audio, kRate, {"K1ABC", "FN42", 37, 1470.0, c.start_s, 0.5, 0.05}));
    sig::add_noise(audio, kRate, -29.0, 0.05 * 0.05 / 2, 17);
    const auto got = decode(audio, 12000, 1500.0);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].call, "K1ABC") << c.name;
    EXPECT_NEAR(got[0].freq, 1470.0, 0.5) << c.name;
    EXPECT_NEAR(got[0].dt, c.start_s - 1.0, 0.1) << c.name;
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

// Any rate is taken without a crash or a hang: below 375 Hz nothing, above it the work follows the
// length of the audio. A slot written at 8000, 12000 and 48000 Hz decodes (8000 is no multiple of
// 375); the 12 kHz slot read as 192 kHz, 1 MHz or 4.3 GHz audio is seconds long or less, too short.
TEST(WsprDecode, AnySampleRate) {
  auto slot_at = [](uint32_t rate) {
    std::vector<float> audio(static_cast<size_t>(114.0 * rate), 0.0f);
    sig::add_wspr(audio, rate, {"K1ABC", "FN42", 37, 1520.0, 1.0, 0.0, 0.05});
    sig::add_noise(audio, rate, -15.0, 0.05 * 0.05 / 2, 11);
    return audio;
  };
  const auto twelve = slot_at(12000);
  struct Case {
    uint32_t rate;
    bool own_slot;  // a slot written at this rate, else the 12 kHz one
    bool decoded;
  };
  const Case cases[] = {
      {0, false, false},       {1, false, false},          {7, false, false},
      {100, false, false},     {8000, true, true},         {12000, false, true},
      {48000, true, true},     {192000, false, false},     {1000000, false, false},
      {4294967295U, false, false},
  };
  for (const auto& c : cases) {
    const auto got = c.own_slot ? decode(slot_at(c.rate), c.rate, 1500.0) : decode(twelve, c.rate, 1500.0);
    const auto* d = find(got, "K1ABC");
    EXPECT_EQ(d != nullptr, c.decoded) << c.rate;
    EXPECT_EQ(got.size(), c.decoded ? 1u : 0u) << c.rate;
    if (d != nullptr) {
      EXPECT_NEAR(d->freq, 1520.0, 0.5) << c.rate;
      EXPECT_NEAR(d->dt, 0.0, 0.1) << c.rate;
    }
  }
}

TEST(WsprDecode, MessageRules) {
  struct Case {
    const char* name;
    sig::WsprTone tone;
    const char* call;  // nullptr: nothing decoded
  };
  const Case cases[] = {
      {"call packed with a leading space", {"K1ABC", "FN42", 37}, "K1ABC"},
      {"five-character call with a trailing space", {"DL1AB", "JO62", 27}, "DL1AB"},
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

// The candidates are not capped: a signal among many stronger steady carriers (each a spectral
// peak, none with WSPR's synchronisation) is still found and decoded.
TEST(WsprDecode, ManyStrongerPeaksDoNotHideASignal) {
  {
    constexpr double spacing = 12.3;
    auto audio = slot();
    sig::add_wspr(audio, kRate, {"K1ABC", "FN42", 37, 1500.0, 1.0, 0.0, 0.05});
    int placed = 0;
    double phase = 0;
    for (double f = 1392.0; f < 1608.0; f += spacing) {
      if (std::abs(f - 1500.0) < 8.0) continue;
      std::vector<float> tone;
      sig::append_tone(tone, kRate, f, static_cast<double>(audio.size()) / kRate, 0.1, phase);
      for (size_t n = 0; n < audio.size(); ++n) audio[n] += tone[n];
      ++placed;
    }
    sig::add_noise(audio, kRate, -10.0, 0.05 * 0.05 / 2, 3);
    const auto got = decode(audio, 12000, 1500.0);
    EXPECT_GT(placed, 16);
    ASSERT_EQ(got.size(), 1u) << placed << " carriers";
    EXPECT_EQ(got[0].call, "K1ABC") << placed << " carriers";
  }
}

// Transmissions of one call overlapping within a few hertz rarely both decode, so the "within 2 Hz"
// case is a single transmission that the search finds from two spectral peaks, 0.9 Hz apart; the
// "beyond" case is two transmissions 2.5 Hz and 1 s apart, which both decode.
TEST(WsprDecode, SameCallWithinTwoHertzIsReportedOnce) {
  struct Case {
    const char* name;
    std::vector<sig::WsprTone> tx;
  };
  const Case cases[] = {
      {"one transmission, two peaks", {{"K1ABC", "FN42", 37, 1480.0, 1.0, 0.0, 0.05}}},
      {"two transmissions 2.5 Hz apart",
       {{"K1ABC", "FN42", 37, 1500.0, 0.5, 0.0, 0.05}, {"K1ABC", "EM10", 20, 1502.5, 1.5, 0.0, 0.05}}},
  };
  for (const auto& c : cases) {
    auto audio = slot();
    for (const auto& t : c.tx) sig::add_wspr(audio, kRate, t);
    sig::add_noise(audio, kRate, 10.0, 0.05 * 0.05 / 2, 2);
    const auto got = decode(audio, 12000, 1500.0);
    ASSERT_EQ(got.size(), c.tx.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].grid, c.tx[i].grid) << c.name;
      // Two equal signals overlapping this closely pull each other's frequency by up to a tone bin.
      EXPECT_NEAR(got[i].freq, c.tx[i].freq_hz, 1.0) << c.name;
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

// A signal of known SNR (2500 Hz) reads within 1 dB of it, weak or strong.
TEST(WsprDecode, SnrReadsTheTrueValue) {
  for (double level : {-26.0, -10.0, 10.0}) {
    auto audio = slot();
    sig::add_wspr(audio, kRate, {"K1ABC", "FN42", 37, 1530.0, 1.0, 0.5, 0.05});
    sig::add_noise(audio, kRate, level, 0.05 * 0.05 / 2, 21);
    const auto got = decode(audio, 12000, 1500.0);
    ASSERT_EQ(got.size(), 1u) << level;
    EXPECT_NEAR(got[0].snr, level, 1.0);
  }
}

}  // namespace
}  // namespace corvid::wspr
