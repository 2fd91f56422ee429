#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvid/ft8/encode.hpp"
#include "corvid/ft8/ft8.hpp"
#include "wrapper.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/ft8.hpp"
#include "corvid/testing/mode_signals.hpp"
#include "corvid/testing/signal.hpp"
#include "kit/ftx.hpp"

namespace ft8 = corvid::ft8;
using corvid::testing::Ft8Signal;
using corvid::testing::ft8_slot;

namespace {

const std::string kFixtures = CORVID_FIXTURES_DIR;

struct Golden {
  std::string text, rendered, type, bits, crc, ft8_tones, ft4_tones;
};

std::vector<Golden> golden_table() {
  std::ifstream in(kFixtures + "/ft8/messages.txt");
  std::vector<Golden> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '|')) f.push_back(part);
    if (f.size() == 7) rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return rows;
}

std::string bits_of(const ft8::Payload& p) {
  std::string s;
  for (int i = 0; i < 77; ++i) s += ((p[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

ft8::Payload payload_of(const std::string& bits) {
  ft8::Payload p{};
  for (int i = 0; i < 77; ++i)
    if (bits[size_t(i)] == '1') p[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  return p;
}

std::string tones_text(const std::vector<uint8_t>& t) {
  std::string s;
  for (auto v : t) s += char('0' + v);
  return s;
}

// Remembers the calls written in angle brackets so that hashed fields resolve.
void learn_bracketed_calls(const std::string& text) {
  size_t a = 0;
  while ((a = text.find('<', a)) != std::string::npos) {
    size_t b = text.find('>', a);
    ft8::process_calls().add(text.substr(a + 1, b - a - 1));
    a = b;
  }
}

}  // namespace

TEST(Ft8Message, PackingAndTonesMatchTheReferenceEncoders) {
  auto rows = golden_table();
  ASSERT_GE(rows.size(), 50u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto p = ft8::pack77(row.text);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(bits_of(*p), row.bits);
    EXPECT_EQ(tones_text(ft8::payload_tones(*p, ft8::Protocol::Ft8)), row.ft8_tones);
    EXPECT_EQ(tones_text(ft8::payload_tones(*p, ft8::Protocol::Ft4)), row.ft4_tones);
  }
}

TEST(Ft8Message, RenderingMatchesTheReference) {
  for (const auto& row : golden_table()) {
    SCOPED_TRACE(row.text);
    learn_bracketed_calls(row.text);
    auto text = ft8::unpack77(payload_of(row.bits));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, row.rendered);
  }
}

TEST(Ft8Message, UnknownHashesRenderAsEllipsis) {
  auto p = ft8::pack77("<ZZ9ZZZ> W9XYZ -11");
  ASSERT_TRUE(p);
  EXPECT_EQ(ft8::unpack77(*p).value(), "<...> W9XYZ -11");
}

TEST(Ft8Message, UnusedTypesAndFieldsAreNotRendered) {
  const std::vector<std::string> bad = {
      // i3 = 0, n3 = 7: unused
      std::string(71, '0') + "111" + "000",
      // i3 = 7: unused
      std::string(74, '0') + "111",
      // standard message whose first call lies in the unused token range
      "0000000011110100001001000000" + std::string(1, '0') + "0000100110111101111000110101" + "0" + "0" +
          "111111010010001" + "001",
      // field day with section 0
      "0000100110111101111000110101000011000010100100111011100000101000" + std::string(7, '0') + "011000",
  };
  for (const auto& bits : bad) {
    SCOPED_TRACE(bits);
    ASSERT_EQ(bits.size(), 77u);
    EXPECT_FALSE(ft8::unpack77(payload_of(bits)).has_value());
  }
}

TEST(Ft8Message, TextsThatFitNoTypeAreRejected) {
  EXPECT_FALSE(ft8::pack77("THIS TEXT IS FAR TOO LONG").has_value());
  EXPECT_FALSE(ft8::pack77("").has_value());
  EXPECT_FALSE(ft8::pack77("K1ABC W9XYZ EN37 EXTRA WORDS").has_value());
}

// ft8code's verdict on texts near the edges of the standard type. 3DA0 and 3X-letter calls do not
// fit it (their stand-ins 3D0.. and Q.. are calls of their own), and a CQ carries a locator or
// nothing: "CQ K1ABC -10" is a bad message, not free text.
TEST(Ft8Message, RefusedAndAcceptedLikeTheReferenceEncoder) {
  const std::pair<const char*, const char*> cases[] = {
      {"3DA0RU K1ABC KG30", ""},  // free text would be cut to "3DA0RU K1ABC"
      {"K1ABC 3XY3D IJ31", ""},
      {"QA0XYZ K1ABC -10", ""},
      {"CQ K1ABC RRR", ""},
      {"CQ K1ABC -10", ""},
      {"CQ K1ABC 73", ""},
      {"CQ K1ABC R-10", ""},
      {"CQ DX K1ABC RRR", ""},
      {"CQ K1ABC R FN42", ""},
      {"K1ABC W9XYZ +51", ""},
      {"A1B W1AW -51", ""},
      {"PJ4/K1ABC W9XYZ", ""},  // ft8code drops the prefix; sent with "<W9XYZ>" it is type 4
      // Accepted, but rendered otherwise by our decoder than by WSJT-X ("3DA0RU", nothing, nothing).
      {"3D0RU K1ABC KG30", "00100011011100111010100001110000010011011110111100011010100100100011000110001"},
      {"DE K1ABC R-10", "00000000000000000000000000000000010011011110111100011010101111111010101001001"},
      {"QRZ K1ABC R FN42", "00000000000000000000000000010000010011011110111100011010101010100001100110001"},
  };
  for (const auto& [text, bits] : cases) {
    SCOPED_TRACE(text);
    auto p = ft8::pack77(text);
    if (std::string_view(bits).empty()) {
      EXPECT_FALSE(p.has_value()) << bits_of(*p);
    } else {
      ASSERT_TRUE(p.has_value()) << p.error();
      EXPECT_EQ(bits_of(*p), bits);
    }
  }
}

TEST(Ft8Message, ShapesOfNoiseAreNotTraffic) {
  // What ordered statistics may accept near the noise floor.
  const std::pair<const char*, bool> cases[] = {
      {"CQ K1ABC FN42", true},           {"K1ABC W9XYZ R-09", true},     {"<PJ4/K1ABC> W9XYZ RR73", true},
      {"TNX BOB 73 GL", true},           {"K1ABC RR73; W9XYZ <KH1/KH7Z> -08", true},
      {"W9XYZ K1ABC R 2B EMA", true},    {"984ZRB K1ABC FN42", false},   {"K1ABC 35KOV/R R-09", false},
      {"123456789ABCDEF012", false},     {"K1ABC W9XYZ 579 WI", false},  {"CQ PJ4/K1ABC", false},
      {"<ON4ABC> <DL1ABC> R 520001 JO22DB", false},
  };
  for (const auto& [text, traffic] : cases) {
    SCOPED_TRACE(text);
    auto p = ft8::pack77(text);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(corvid::ft8::kit::looks_like_traffic(p->data()), traffic);
  }
}

namespace {

struct Expect {
  std::string text;
  double freq, dt;
};

void expect_decodes(const std::vector<ft8::Ft8Decode>& got, const std::vector<Ft8Signal>& want) {
  for (const auto& w : want) {
    SCOPED_TRACE(w.text);
    int found = 0;
    for (const auto& d : got)
      if (d.text == w.text) {
        ++found;
        EXPECT_NEAR(d.freq, w.freq_hz, 1.0);
        EXPECT_NEAR(d.dt, w.dt, 0.05);
      }
    EXPECT_EQ(found, 1);
  }
}

// A committed FT8/FT4 WAV fixture, read as the bench reads files.
std::expected<corvid::rxbench::WavAudio, std::string> fixture_wav(const std::string& name) {
  auto bytes = corvid::rxbench::read_file(kFixtures + "/ft8/" + name);
  if (!bytes) return std::unexpected(bytes.error());
  return corvid::rxbench::read_wav(*bytes);
}

}  // namespace

TEST(Ft8Decode, CleanAndNoisyFt8Slots) {
  const std::vector<Ft8Signal> sigs = {
      {"CQ K1ABC FN42", 612.5, 0.0, -8},     {"W9XYZ K1ABC -11", 1003.1, 0.31, -12},
      {"K1ABC W9XYZ R-09", 1507.8, -0.22, -15}, {"CQ DX PA9XYZ JO22", 2210.0, 1.1, -17},
      {"TNX BOB 73 GL", 2801.0, 0.05, -10},
  };
  auto noisy = ft8_slot(ft8::Protocol::Ft8, sigs, 7);
  auto got = ft8::decode(noisy, 12000, false);
  expect_decodes(got, sigs);
  EXPECT_EQ(got.size(), sigs.size());
}

TEST(Ft8Decode, Ft4SlotWithSeveralSignals) {
  const std::vector<Ft8Signal> sigs = {
      {"CQ K1ABC FN42", 700.0, 0.0, -10},
      {"W9XYZ K1ABC -11", 1234.5, 0.2, -13},
      {"<PJ4/K1ABC> W9XYZ R-09", 1800.2, -0.1, -8},
      {"K1ABC W9XYZ 579 WI", 2400.0, 0.4, -12},
  };
  learn_bracketed_calls("<PJ4/K1ABC>");
  auto got = ft8::decode(ft8_slot(ft8::Protocol::Ft4, sigs, 3), 12000, true);
  expect_decodes(got, sigs);
  EXPECT_EQ(got.size(), sigs.size());
  // An FT4 slot is not an FT8 one.
  EXPECT_TRUE(ft8::decode(ft8_slot(ft8::Protocol::Ft4, sigs, 3), 12000, false).empty());
}

TEST(Ft8Decode, ReferenceSimulatorFiles) {
  learn_bracketed_calls("<KH1/KH7Z>");
  struct Case {
    const char* file;
    Ft8Signal want;
  };
  const Case cases[] = {
      {"ft8sim_cq_m17.wav", {"CQ K1ABC FN42", 1234.0, 0.3, -17}},
      // With Doppler spread 0.1 Hz and 1 ms delay spread; the simulator sends -11 as -12.
      {"ft8sim_dxped_m12.wav", {"K1ABC RR73; W9XYZ <KH1/KH7Z> -12", 812.0, -0.4, -12}},
      // ft8sim "CQ K1ABC FN42" 1501.9 0 0 0 20 -22, first file: off the tone grid at -22 dB, within
      // reach only when the first call is assumed to be CQ.
      {"ft8sim_cq_m22.wav", {"CQ K1ABC FN42", 1501.9, 0.0, -22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto wav = fixture_wav(c.file);
    ASSERT_TRUE(wav) << wav.error();
    auto got = ft8::decode(wav->samples, wav->rate, false);
    expect_decodes(got, {c.want});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0].snr, c.want.snr_db, 2.0);
  }
}

TEST(Ft8Decode, Ft4ReferenceSimulatorSlot) {
  // Six signals from 500 to 2700 Hz, -8 to -16 dB. The truth is what the simulator printed:
  // "file index snr dt freq message", dt rounded to 0.1 s, so our dt (start time minus 0.5 s,
  // measured to a few ms) may sit up to 0.05 s from it.
  std::ifstream truth(kFixtures + "/ft8/ft4sim_slot.txt");
  std::vector<Ft8Signal> want;
  std::string line;
  while (std::getline(truth, line)) {
    std::istringstream in(line);
    std::string file;
    int index = 0, snr = 0;
    double dt = 0, freq = 0;
    if (!(in >> file >> index >> snr >> dt >> freq)) continue;
    std::string text;
    std::getline(in >> std::ws, text);
    want.push_back({text, freq, dt, double(snr)});
  }
  ASSERT_EQ(want.size(), 6u);
  auto wav = fixture_wav("ft4sim_slot.wav");
  ASSERT_TRUE(wav) << wav.error();
  auto got = ft8::decode(wav->samples, wav->rate, true);
  expect_decodes(got, want);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& d : got)
    for (const auto& w : want) {
      if (d.text == w.text) {
        EXPECT_NEAR(d.snr, w.snr_db, 2.0) << d.text;
      }
    }
}

TEST(Ft8Decode, WeakFt4CqUnderTheCqHypothesis) {
  // ft4sim_mult's five sweep messages at -17 dB with white noise added to -18 dB (as the
  // sensitivity benchmark makes them): the CQ at 2006.7 Hz is within reach only when its first
  // call is assumed to be CQ. Nothing but the five sent messages may come out of the noise.
  auto wav = fixture_wav("ft4sim_cq_m18.wav");
  ASSERT_TRUE(wav) << wav.error();
  const std::set<std::string> sent = {"CQ K1ABC FN42", "W9XYZ K1ABC -11", "K1ABC W9XYZ R-09",
                                      "CQ DL1ABC JO62", "G4ABC PA9XYZ 73"};
  bool found = false;
  for (const auto& d : ft8::decode(wav->samples, wav->rate, true)) {
    EXPECT_TRUE(sent.contains(d.text)) << d.text;
    if (d.text == "CQ DL1ABC JO62") {
      found = true;
      EXPECT_NEAR(d.freq, 2006.7, 1.0);
    }
  }
  EXPECT_TRUE(found);
}

TEST(Ft8Decode, NoiseAloneGivesNothing) {
  for (const auto depth : {ft8::Depth::Deep, ft8::Depth::Fast})
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(fmt::format("seed {} {}", seed, depth == ft8::Depth::Fast ? "fast" : "deep"));
      EXPECT_TRUE(ft8::decode(ft8_slot(ft8::Protocol::Ft8, {}, seed), 12000, false, depth).empty());
      EXPECT_TRUE(ft8::decode(ft8_slot(ft8::Protocol::Ft4, {}, seed), 12000, true, depth).empty());
    }
}

TEST(Ft8Decode, OtherSampleRates) {
  for (double rate : {11025.0, 12001.0, 16000.0}) {
    SCOPED_TRACE(rate);
    const std::vector<Ft8Signal> sigs = {{"CQ DL1ABC JO62", 1500.0, 0.1, -12}};
    expect_decodes(ft8::decode(ft8_slot(ft8::Protocol::Ft8, sigs, 9, rate), uint32_t(rate), false), sigs);
  }
}

// A fast recording carries hiss far above the FT8 band, here 20 dB above the slot's own audio
// between 6.5 and 23.5 kHz. Brought to 12 kHz without an anti-alias filter, it folds onto the band.
TEST(Ft8Decode, HissAboveTheBandOfAFastRecordingStaysOut) {
  constexpr double kFast = 48000.0;
  const std::vector<Ft8Signal> sigs = {{"CQ DL1ABC JO62", 1500.0, 0.1, -12}};
  auto audio = ft8_slot(ft8::Protocol::Ft8, sigs, 9, kFast);
  auto hiss = corvid::testing::band_noise(kFast, 6500.0, 23500.0, double(audio.size()) / kFast, false, 1.0, 5);
  hiss.resize(audio.size());
  const double gain = std::sqrt(100.0 * corvid::testing::mean_power(audio) / corvid::testing::mean_power(hiss));
  for (size_t i = 0; i < audio.size(); ++i) audio[i] += float(gain * hiss[i]);
  expect_decodes(ft8::decode(audio, uint32_t(kFast), false), sigs);
}

// Every rate either works or is refused at once, for FT8 and FT4 alike: no crash, no hang, no
// work out of proportion to the audio. One FT8 slot's worth of samples is passed at each rate.
TEST(Ft8Decode, AnySampleRate) {
  const std::vector<Ft8Signal> sigs = {{"CQ DL1ABC JO62", 1500.0, 0.1, -10}};
  const auto audio = ft8_slot(ft8::Protocol::Ft8, sigs, 9);
  const auto audio4 = ft8_slot(ft8::Protocol::Ft4, sigs, 9);
  struct Case {
    uint32_t rate;
    bool refused;
  };
  const Case cases[] = {{0, true},         {1, true},        {3, true},          {7, true},
                        {10, true},        {100, true},      {8000, false},      {12000, false},
                        {48000, false},    {192000, false},  {1000000, false},   {4294967295u, true}};
  for (const auto& c : cases) {
    for (const bool ft4 : {false, true}) {
      SCOPED_TRACE(fmt::format("{} Hz {}", c.rate, ft4 ? "FT4" : "FT8"));
      const auto why = ft8::rate_error(c.rate, ft4);
      EXPECT_EQ(why.has_value(), c.refused);
      if (why) {
        EXPECT_EQ(*why, fmt::format("{} decoding needs a sample rate from 6000 to 2147483647 Hz, not {} Hz", ft4 ? "FT4" : "FT8",
                                    c.rate));
      }
      const auto got = ft8::decode(ft4 ? audio4 : audio, c.rate, ft4);
      if (c.refused) {
        EXPECT_TRUE(got.empty());
      }
      // At its own rate the slot decodes; at the others the mislabelled samples need only come back.
      if (c.rate == 12000) {
        expect_decodes(got, sigs);
      }
    }
  }
  // The flat interface refuses them as well.
  std::vector<RawDecode> raw(4);
  for (const int32_t rate : {-1, 0, 1, 3, 10, 5999})
    EXPECT_EQ(corvid_ft8_decode(audio.data(), int32_t(audio.size()), rate, 0, raw.data(), 4), 0) << rate;
}

TEST(Ft8Decode, ShortOrBrokenInput) {
  std::vector<float> tiny(1000, 0.1f);
  EXPECT_TRUE(ft8::decode(tiny, 12000, false).empty());
  EXPECT_TRUE(ft8::decode({}, 12000, true).empty());
  EXPECT_TRUE(ft8::decode(tiny, 0, false).empty());
  // Broken samples in an otherwise good slot cost nothing but themselves.
  const std::vector<Ft8Signal> sigs = {{"CQ DL1ABC JO62", 1500.0, 0.1, -10}};
  auto audio = ft8_slot(ft8::Protocol::Ft8, sigs, 9);
  for (size_t i = 50000; i < 50100; ++i) audio[i] = std::nanf("");
  audio[90000] = INFINITY;
  expect_decodes(ft8::decode(audio, 12000, false), sigs);
}

TEST(Ft8Decode, SameMessageTwiceGivesOneResult) {
  const std::vector<Ft8Signal> cases[] = {
      // two transmissions of one message at different places
      {{"CQ EA3XYZ JN11", 1000.0, 0.0, -5}, {"CQ EA3XYZ JN11", 1600.0, 0.3, -5}},
      // nearly the same place
      {{"CQ EA3XYZ JN11", 1000.0, 0.0, -5}, {"CQ EA3XYZ JN11", 1000.4, 0.01, -8}},
  };
  for (const auto& sigs : cases) {
    auto got = ft8::decode(ft8_slot(ft8::Protocol::Ft8, sigs, 21), 12000, false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "CQ EA3XYZ JN11");
  }
}

TEST(Ft8Wrapper, ResultsStopAtTheCallersLimit) {
  std::vector<Ft8Signal> sigs;
  for (int i = 0; i < 8; ++i) sigs.push_back({fmt::format("CQ K{}ABC FN42", i), 400.0 + 300.0 * i, 0.0, -5});
  const auto audio = ft8_slot(ft8::Protocol::Ft8, sigs, 4);
  std::vector<RawDecode> raw(8);
  EXPECT_EQ(corvid_ft8_decode(audio.data(), int32_t(audio.size()), 12000, 0, raw.data(), 3), 3);
  EXPECT_EQ(corvid_ft8_decode(audio.data(), int32_t(audio.size()), 12000, 0, raw.data(), 8), 8);
  for (const auto& r : raw) {
    EXPECT_EQ(std::string(r.text).substr(0, 4), "CQ K");
    // snr follows the score through the fixed formula
    EXPECT_FLOAT_EQ(r.snr, std::clamp(float(r.score) * 0.8f - 27.0f, -26.0f, 30.0f));
  }
}

TEST(Ft8Decode, LongTextsAreCutTo34Characters) {
  const std::string full = "VE3ABC RR73; KA9XYZ <PJ4/KA1ABC> -08";
  learn_bracketed_calls(full);
  // The kit renders at most 34 characters, for decodes and payloads alike.
  ASSERT_EQ(ft8::unpack77(*ft8::pack77(full)).value(), full.substr(0, 34));
  auto got = ft8::decode(ft8_slot(ft8::Protocol::Ft8, {{full, 1200.0, 0.0, -5}}, 2), 12000, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, full.substr(0, 34));
}

TEST(Ft8Decode, HashedCallsResolveForElevenRuns) {
  // A call seen in full in one run...
  auto seen = ft8::decode(ft8_slot(ft8::Protocol::Ft8, {{"ZZ1AGE W9XYZ EN37", 1000.0, 0.0, -5}}, 5), 12000, false);
  ASSERT_EQ(seen.size(), 1u);
  const auto hashed = ft8_slot(ft8::Protocol::Ft8, {{"<ZZ1AGE> K1ABC -10", 1400.0, 0.0, -5}}, 6);
  const std::vector<float> empty(10, 0.0f);
  // ...is known during the following eleven runs (ten empty ones, then one hearing the hash)...
  for (int run = 1; run <= 10; ++run) ft8::decode(empty, 12000, false);
  auto eleventh = ft8::decode(hashed, 12000, false);
  ASSERT_EQ(eleventh.size(), 1u);
  EXPECT_EQ(eleventh[0].text, "<ZZ1AGE> K1ABC -10");
  // ...and forgotten in the twelfth.
  auto twelfth = ft8::decode(hashed, 12000, false);
  ASSERT_EQ(twelfth.size(), 1u);
  EXPECT_EQ(twelfth[0].text, "<...> K1ABC -10");
}

TEST(Ft8Wrapper, HashTableLookupByEachHashWidth) {
  const char* call = "YB0WIDTH";
  corvid_hashtable_add(call, ft8::call_hash(call, 22));
  char out[12] = "x";
  EXPECT_EQ(corvid_hashtable_lookup(0, ft8::call_hash(call, 22), out), 1);
  EXPECT_STREQ(out, call);
  EXPECT_EQ(corvid_hashtable_lookup(1, ft8::call_hash(call, 12), out), 1);
  EXPECT_STREQ(out, call);
  EXPECT_EQ(corvid_hashtable_lookup(2, ft8::call_hash(call, 10), out), 1);
  EXPECT_STREQ(out, call);
  EXPECT_EQ(corvid_hashtable_lookup(0, ft8::call_hash("YB0NONE", 22), out), 0);
  EXPECT_STREQ(out, "");
}

namespace {

// The sent messages of a crowded fixture's list ("  969.5 Hz  0.40 s  -3.5 dB  TEXT").
std::set<std::string> crowd_texts(const std::string& list) {
  std::ifstream in(kFixtures + "/ft8/" + list);
  std::set<std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(" dB  ");
    if (at != std::string::npos) texts.insert(line.substr(at + 5));
  }
  return texts;
}

}  // namespace

TEST(Ft8Decode, CrowdedSlotsAreNotCapped) {
  // ft8sim's eighty signals from -12 to 0 dB (make_ft8sim_crowd80.sh), more than any fixed table
  // held before; jt9 -d 3 finds 74 of them.
  const auto sent = crowd_texts("ft8sim_crowd80.txt");
  ASSERT_EQ(sent.size(), 80u);
  auto wav = fixture_wav("ft8sim_crowd80.wav");
  ASSERT_TRUE(wav) << wav.error();
  const auto got = ft8::decode(wav->samples, wav->rate, false);
  std::set<std::string> texts;
  for (const auto& d : got) {
    EXPECT_TRUE(sent.contains(d.text)) << d.text;
    EXPECT_TRUE(texts.insert(d.text).second) << "twice: " << d.text;
  }
  EXPECT_GE(texts.size(), 70u);
}

namespace {

// The signals of a crowded fixture's list: ft8sim's ("  969.5 Hz  0.40 s  -3.5 dB  TEXT") or
// what ft4sim_mult printed ("file index snr dt freq TEXT").
std::vector<Ft8Signal> crowd_signals(const std::string& list) {
  std::ifstream in(kFixtures + "/ft8/" + list);
  std::vector<Ft8Signal> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Ft8Signal s;
    std::string unit, file;
    int index = 0;
    if (line.find(" Hz ") != std::string::npos) {
      fields >> s.freq_hz >> unit >> s.dt >> unit >> s.snr_db >> unit;
    } else {
      fields >> file >> index >> s.snr_db >> s.dt >> s.freq_hz;
    }
    std::getline(fields >> std::ws, s.text);
    if (fields || !s.text.empty()) out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(Ft8Decode, FastDepthFindsTheClearSignalsWhereTheyAre) {
  // Crowded slots at the fast depth: only sent messages, each once, where it was sent (FT4's
  // printed dt is rounded to 0.1 s), and at least as many as jt9 -d 1 finds (13 of the 35 FT4
  // signals, 64 of a like band of 80 FT8 ones).
  struct Case {
    const char *wav, *list;
    bool ft4;
    size_t at_least;
    double dt_tolerance;
  };
  for (const Case& c : {Case{"ft4sim_crowd35.wav", "ft4sim_crowd35.txt", true, 13, 0.06},
                        Case{"ft8sim_crowd80.wav", "ft8sim_crowd80.txt", false, 64, 0.05}}) {
    SCOPED_TRACE(c.wav);
    const auto sent = crowd_signals(c.list);
    auto wav = fixture_wav(c.wav);
    ASSERT_TRUE(wav) << wav.error();
    ft8::CallTable calls;
    const auto got = ft8::decode_with_calls(wav->samples, wav->rate, c.ft4, calls, ft8::Depth::Fast);
    std::set<std::string> texts;
    for (const auto& d : got) {
      SCOPED_TRACE(d.text);
      EXPECT_TRUE(texts.insert(d.text).second) << "twice";
      const auto s = std::find_if(sent.begin(), sent.end(), [&](const Ft8Signal& x) { return x.text == d.text; });
      ASSERT_NE(s, sent.end()) << "not sent";
      EXPECT_NEAR(d.freq, s->freq_hz, 1.0);
      EXPECT_NEAR(d.dt, s->dt, c.dt_tolerance);
    }
    EXPECT_GE(texts.size(), c.at_least);
  }
}

TEST(Ft8Decode, EachCallTableRemembersItsOwnCalls) {
  // Two receivers: one hears ZZ1OWN in full, then both hear its hash.
  ft8::CallTable heard, other;
  const auto full = ft8_slot(ft8::Protocol::Ft8, {{"ZZ1OWN W9XYZ EN37", 1000.0, 0.0, -5}}, 5);
  const auto hashed = ft8_slot(ft8::Protocol::Ft8, {{"<ZZ1OWN> K1ABC -10", 1400.0, 0.0, -5}}, 6);
  ASSERT_EQ(ft8::decode_with_calls(full, 12000, false, heard).size(), 1u);
  auto texts = [](const std::vector<ft8::Ft8Decode>& got) {
    std::vector<std::string> t;
    for (const auto& d : got) t.push_back(d.text);
    return t;
  };
  EXPECT_EQ(texts(ft8::decode_with_calls(hashed, 12000, false, heard)), std::vector<std::string>{"<ZZ1OWN> K1ABC -10"});
  EXPECT_EQ(texts(ft8::decode_with_calls(hashed, 12000, false, other)), std::vector<std::string>{"<...> K1ABC -10"});
  // Neither reached the process's own table, nor the other way round.
  EXPECT_EQ(texts(ft8::decode(hashed, 12000, false)), std::vector<std::string>{"<...> K1ABC -10"});
  ft8::process_calls().add("ZZ2PROC");
  EXPECT_FALSE(heard.lookup(22, ft8::call_hash("ZZ2PROC", 22)));
  // A payload rendered with a table teaches it the calls spelt out.
  ASSERT_TRUE(ft8::unpack77_with_calls(*ft8::pack77("ZZ3MSK W9XYZ EN37"), other));
  EXPECT_EQ(ft8::unpack77_with_calls(*ft8::pack77("<ZZ3MSK> W9XYZ -05"), other).value(), "<ZZ3MSK> W9XYZ -05");
  EXPECT_EQ(ft8::unpack77(*ft8::pack77("<ZZ3MSK> W9XYZ -05")).value(), "<...> W9XYZ -05");
}

// A live slot is decoded as it ends and again once the late audio has come. The second pass finds
// what only the complete audio holds, at the dt and frequency a whole decode gives, returns
// nothing the first pass had, and leaves the call table aged once for the slot; the same whether
// it starts from what the first pass left of the audio or takes the first pass's decodes out of
// the audio itself.
TEST(Ft8Decode, TheRestOfASlotAfterAnEarlyPass) {
  struct Case {
    const char* file;
    bool ft4;
    double early_s;  // short enough that the early pass misses a station (decoders cope with much)
  };
  for (const Case c : {Case{"ft8sim_late.wav", false, 10.5}, Case{"ft4sim_slot.wav", true, 4.6}}) {
    SCOPED_TRACE(c.file);
    auto wav = fixture_wav(c.file);
    ASSERT_TRUE(wav) << wav.error();
    ft8::CallTable whole_calls;
    const auto whole = ft8::decode_with_calls(wav->samples, wav->rate, c.ft4, whole_calls);
    ft8::CallTable calls;
    const auto first = std::span<const float>(wav->samples).first(size_t(c.early_s * wav->rate));
    ft8::SlotRemainder left;
    const auto early = ft8::decode_with_calls(first, wav->rate, c.ft4, calls, ft8::Depth::Deep, &left);
    ASSERT_FALSE(early.empty());
    calls.add("ZZ1OLD");
    for (int run = 0; run < 11; ++run) calls.age();  // one more run and it is forgotten
    for (const ft8::SlotRemainder* remainder : {&left, static_cast<ft8::SlotRemainder*>(nullptr)}) {
      SCOPED_TRACE(remainder ? "from the remainder" : "decodes taken out again");
      const auto rest =
          ft8::decode_rest_with_calls(wav->samples, wav->rate, c.ft4, {early, c.early_s, remainder}, calls);
      EXPECT_TRUE(calls.lookup(22, ft8::call_hash("ZZ1OLD", 22)));
      ASSERT_FALSE(rest.empty()) << "the early pass left nothing to find";
      for (const auto& w : whole) {
        SCOPED_TRACE(w.text);
        const auto in = [&](const std::vector<ft8::Ft8Decode>& got) {
          return std::find_if(got.begin(), got.end(), [&](const ft8::Ft8Decode& d) { return d.text == w.text; });
        };
        const bool early_had = in(early) != early.end();
        const auto later = in(rest);
        EXPECT_NE(early_had, later != rest.end()) << "found by both passes or by neither";
        if (later == rest.end()) continue;
        EXPECT_NEAR(later->dt, w.dt, 0.02);
        EXPECT_NEAR(later->freq, w.freq, 0.5);
      }
      EXPECT_EQ(early.size() + rest.size(), whole.size());
    }
  }
}

TEST(Ft8Decode, SlotsDecodeConcurrentlyAsTheyDoOneByOne) {
  // Several receivers' slots at once, FT8 and FT4, each with a table of its own or all with the
  // process's: the decodes are those of one slot after another.
  struct Slot {
    std::vector<float> audio;
    uint32_t rate;
    bool ft4;
  };
  std::vector<Slot> slots;
  for (const char* name : {"ft4sim_slot.wav", "ft8sim_cq_m17.wav"}) {
    auto wav = fixture_wav(name);
    ASSERT_TRUE(wav) << wav.error();
    slots.push_back({wav->samples, wav->rate, std::string_view(name).starts_with("ft4")});
  }
  slots.push_back({ft8_slot(ft8::Protocol::Ft8,
                            {{"CQ K1ABC FN42", 612.5, 0.0, -8}, {"W9XYZ K1ABC -11", 1003.1, 0.31, -12},
                             {"K1ABC W9XYZ R-09", 1507.8, -0.22, -15}},
                            7),
                   12000, false});
  auto summary = [](const std::vector<ft8::Ft8Decode>& got) {
    std::string s;
    for (const auto& d : got) s += fmt::format("{} {} {} {} {}\n", d.text, d.snr, d.dt, d.freq, d.score);
    return s;
  };
  std::vector<std::string> serial;
  for (const auto& slot : slots) {
    ft8::CallTable calls;
    serial.push_back(summary(ft8::decode_with_calls(slot.audio, slot.rate, slot.ft4, calls)));
    ASSERT_NE(serial.back(), "");
  }
  // Every slot twice: once with a table of its own, once with the shared one.
  std::vector<std::string> got(2 * slots.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      const Slot& slot = slots[i % slots.size()];
      if (i < slots.size()) {
        ft8::CallTable calls;
        got[i] = summary(ft8::decode_with_calls(slot.audio, slot.rate, slot.ft4, calls));
      } else {
        got[i] = summary(ft8::decode(slot.audio, slot.rate, slot.ft4));
      }
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], serial[i % slots.size()]) << i;
}
