#include "corvid/digi/cw.hpp"
#include "corvid/digi/psk31.hpp"
#include "corvid/digi/rtty.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/fixture_audio.hpp"
#include "corvid/testing/signal.hpp"
#include "rtty_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <set>
#include <string>

namespace corvid::digi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace sig = corvid::testing;

constexpr uint32_t kRate = 12000;

// Feeds `samples` in chunks of `chunk` and collects the text, checking on the way that every
// result is non-empty and carries the decoder's current frequency.
template <class Decoder>
std::string decode(Decoder& d, const std::vector<float>& samples, std::size_t chunk = 1024) {
  std::string text;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    const auto n = std::min(chunk, samples.size() - at);
    if (auto r = d.push(std::span<const float>(samples).subspan(at, n))) {
      EXPECT_FALSE(r->first.empty());
      EXPECT_GT(r->second, 0.0f);
      text += r->first;
    }
  }
  return text;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<float> white_noise(double seconds, uint32_t seed) {
  std::vector<float> s(static_cast<std::size_t>(seconds * kRate), 0.0f);
  sig::add_noise(s, kRate, 0.0, 0.125, seed);  // as loud as a 0.5 carrier at 0 dB
  return s;
}

// ---- Tables ----------------------------------------------------------------------------------

TEST(Tables, MorseKnownCodesAndUnknownSymbols) {
  const std::pair<char, std::string_view> known[] = {
      {'E', "."},      {'T', "-"},      {'A', ".-"},     {'Q', "--.-"},   {'0', "-----"},
      {'9', "----."},  {'/', "-..-."},  {'=', "-...-"},  {'?', "..--.."}, {'@', ".--.-."},
      {'"', ".-..-."}, {'\'', ".----."}, {',', "--..--"}, {'.', ".-.-.-"}};
  for (auto [ch, symbol] : known) {
    EXPECT_EQ(morse_symbol(ch), symbol) << ch;
    EXPECT_EQ(morse_char(symbol), std::string(1, ch)) << symbol;
  }
  EXPECT_EQ(morse_symbol('q'), "--.-");
  EXPECT_EQ(morse_symbol('#'), "");
  for (std::string_view unknown : {"", "......", ".......", "-------", "..--", "x"}) {
    EXPECT_EQ(morse_char(unknown), "\xEF\xBF\xBD") << unknown;
  }
  std::set<std::string_view> symbols;
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/=+&(?.,-@>:)'_\"")) {
    ASSERT_FALSE(morse_symbol(c).empty()) << c;
    EXPECT_TRUE(symbols.insert(morse_symbol(c)).second) << c;
    EXPECT_EQ(morse_char(morse_symbol(c)), std::string(1, c));
  }
}

TEST(Tables, Ita2ShiftsAndControlCodes) {
  EXPECT_EQ(ita2_char(1, false), "E");
  EXPECT_EQ(ita2_char(1, true), "3");
  EXPECT_EQ(ita2_char(2, false), "\n");
  EXPECT_EQ(ita2_char(11, true), "\a");
  EXPECT_EQ(ita2_char(17, true), "\"");
  EXPECT_EQ(ita2_char(4, true), " ");
  for (uint8_t silent : {0, 8, 27, 31}) {
    EXPECT_EQ(ita2_char(silent, false), "");
    EXPECT_EQ(ita2_char(silent, true), "");
  }
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-'$!:(\")#&?.,/;")) {
    const auto code = ita2_code(c);
    ASSERT_TRUE(code) << c;
    EXPECT_EQ(ita2_char(code->code, code->figures), std::string(1, c));
  }
  EXPECT_FALSE(ita2_code('%'));
  EXPECT_EQ(ita2_code('\r')->code, 8);
}

TEST(Tables, VaricodeIsTheStandardAlphabet) {
  const std::pair<char, std::string_view> known[] = {
      {' ', "1"},          {'e', "11"},         {'t', "101"},        {'a', "1011"},
      {'E', "1110111"},    {'\n', "11101"},     {'\r', "11111"},     {'\0', "1010101011"},
      {'z', "111010101"},  {'~', "1011010111"}, {'0', "10110111"},   {'Z', "1010101101"},
      {'.', "1010111"},    {'?', "1010101111"}, {'@', "1010111101"}, {'_', "101101101"}};
  for (auto [ch, code] : known) EXPECT_EQ(varicode_code(ch), code) << int(ch);

  std::set<std::string_view> codes;
  auto check = [&](char c) {
    const auto code = varicode_code(c);
    ASSERT_FALSE(code.empty()) << int(c);
    EXPECT_EQ(code.front(), '1');
    EXPECT_EQ(code.back(), '1');
    EXPECT_EQ(code.find("00"), std::string_view::npos) << code;
    EXPECT_TRUE(codes.insert(code).second) << code;
    std::vector<bool> bits;
    for (char b : code) bits.push_back(b == '1');
    EXPECT_EQ(varicode_char(bits), c);
  };
  check('\0');
  check('\n');
  check('\r');
  for (int c = 32; c < 127; ++c) check(static_cast<char>(c));
  EXPECT_EQ(codes.size(), 98u);
  EXPECT_EQ(varicode_code('\t'), "");  // other control codes are not decoded
  EXPECT_FALSE(varicode_char(std::vector<bool>(10, true)));
  EXPECT_FALSE(varicode_char({}));
}

// ---- CW --------------------------------------------------------------------------------------

const std::string kCwPreamble = "VVV VVV ";

TEST(Cw, EmptyCallsReturnNothingAndChangeNothing) {
  const auto s = sig::cw_signal(kCwPreamble + "CQ DE TEST", kRate);
  Cw plain(kRate, 300.0f, 700.0f), with_empty(kRate, 300.0f, 700.0f);
  EXPECT_FALSE(with_empty.push({}));
  std::string a, b;
  for (std::size_t at = 0; at < s.size(); at += 1000) {
    const auto part = std::span<const float>(s).subspan(at, std::min<std::size_t>(1000, s.size() - at));
    if (auto r = plain.push(part)) a += r->first;
    EXPECT_FALSE(with_empty.push({}));
    if (auto r = with_empty.push(part)) b += r->first;
  }
  EXPECT_EQ(a, b);
  EXPECT_THAT(a, HasSubstr("CQ DE TEST"));
}

TEST(Cw, CleanSignalDecodesAtAnyToneInTheRange) {
  struct Case {
    float low, high;
    double tone;
    std::size_t chunk;
  };
  const Case cases[] = {{300, 700, 340, 1024},  {300, 700, 517, 1},    {300, 700, 660, 4096},
                        {200, 3000, 1234, 333}, {200, 3000, 2955, 1024}};
  for (const auto& c : cases) {
    Cw cw(kRate, c.low, c.high);
    const auto text = decode(cw, sig::cw_signal(kCwPreamble + "CQ DE DL1ABC/P 599 K", kRate,
                                                {.tone_hz = c.tone, .noise = {}}),
                             c.chunk);
    EXPECT_THAT(text, HasSubstr("CQ DE DL1ABC/P 599 K")) << c.tone;
    EXPECT_NEAR(cw.tone(), c.tone, 6.0) << c.tone;
    EXPECT_NEAR(cw.dot_ms(), 60.0f, 8.0f) << c.tone;  // 20 WPM
    EXPECT_EQ(cw.transcript(), text);
  }
}

TEST(Cw, FollowsSpeedAndKeepsTheDotLengthInItsRange) {
  struct Case {
    double wpm;
    float min_dot, max_dot;  // where the estimate ends; 4 WPM (300 ms) is the top of the range,
                             // 70 WPM elements are shorter than the debounce
  };
  for (const auto& c : {Case{12, 95, 118}, Case{35, 30, 44}, Case{4, 270, 300}, Case{70, 20, 300}}) {
    Cw cw(kRate, 300.0f, 700.0f);
    const auto s = sig::cw_signal("PARIS PARIS PARIS PARIS PARIS", kRate,
                                  {.wpm = c.wpm, .rise_ms = std::min(5.0, 300.0 / c.wpm), .noise = {}});
    float lo = 1e9f, hi = 0.0f;
    for (std::size_t at = 0; at < s.size(); at += 480) {
      cw.push(std::span<const float>(s).subspan(at, std::min<std::size_t>(480, s.size() - at)));
      lo = std::min(lo, cw.dot_ms());
      hi = std::max(hi, cw.dot_ms());
    }
    EXPECT_GE(lo, 20.0f) << c.wpm;
    EXPECT_LE(hi, 300.0f) << c.wpm;
    EXPECT_GE(cw.dot_ms(), c.min_dot) << c.wpm;
    EXPECT_LE(cw.dot_ms(), c.max_dot) << c.wpm;
  }
}

TEST(Cw, ElementLengthsAgainstTheDotLength) {
  // After 20 WPM text (dot 60 ms) a lone mark of the given length, then silence.
  struct Case {
    double mark_ms;
    std::string last;
  };
  for (const auto& c : {Case{40, "E"}, Case{130, "T"}, Case{20, "V"}}) {
    auto timing = sig::morse_timing("...- ...- ...- / ...- ...- ...-", 20);
    timing.push_back(700);
    timing.push_back(c.mark_ms);
    Cw cw(kRate, 300.0f, 700.0f);
    const auto text = decode(cw, sig::cw_keying(timing, kRate, {.rise_ms = 2, .tail_s = 1.5, .noise = {}}));
    ASSERT_FALSE(text.empty());
    auto trimmed = text;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    EXPECT_EQ(trimmed.substr(trimmed.size() - 1), c.last) << c.mark_ms << ": " << text;
  }
}

TEST(Cw, GapsEndCharactersAndWordSpacesFollowText) {
  // After 300 ms of silence "VVV" at 20 WPM (60 ms dots) to lock on, 700 ms, then ".-", 140 ms
  // (over 1.8 dots even as measured, some 10 ms short: the letter A), ".-", 500 ms (more than 5
  // dots: a word space too), "-".
  auto timing = sig::morse_timing("...- ...- ...-", 20);
  for (double ms : {700, 60, 60, 180, 140, 60, 60, 180, 500, 180}) timing.push_back(ms);
  const auto s = sig::cw_keying(timing, kRate, {.lead_s = 0.3, .noise = {}});

  // The silence before the first mark is no word space; the gaps after text are, whether that
  // text came in an earlier call or in the same one.
  for (std::size_t chunk : {std::size_t{600}, s.size()}) {
    Cw cw(kRate, 300.0f, 700.0f);
    EXPECT_EQ(decode(cw, s, chunk), "VVV AA T ") << chunk;
  }

  // Audio that starts inside the first dash: its tail is no character of its own.
  Cw late(kRate, 300.0f, 700.0f);
  EXPECT_EQ(decode(late, std::vector<float>(s.begin() + 750 * kRate / 1000, s.end()), 600), "VV AA T ");
}

TEST(Cw, SymbolsOfSevenElementsAreReplacementCharacters) {
  Cw cw(kRate, 300.0f, 700.0f);
  const auto text =
      decode(cw, sig::cw_morse("...- ...- ...- / ...- ...- ...- / ....... / -.- / .-.-.-.", kRate));
  EXPECT_THAT(text, HasSubstr("\xEF\xBF\xBD K \xEF\xBF\xBD"));
}

TEST(Cw, NoiseAloneNeverLocksAndReversedRangeNeverSearches) {
  Cw cw(kRate, 300.0f, 2700.0f);
  EXPECT_EQ(decode(cw, white_noise(40.0, 11)), "");
  EXPECT_EQ(cw.tone(), 0.0f);

  // Absurd ranges neither hang nor eat memory: steps lost to float rounding end the bins, and
  // the audible part of a huge range still works.
  const auto test = sig::cw_signal(kCwPreamble + "TEST", kRate, {.tone_hz = 1500, .noise = {}});
  Cw huge(kRate, 0.0f, 1e9f);
  EXPECT_THAT(decode(huge, test), HasSubstr("TEST"));
  Cw coarse(kRate, -1e30f, 1e30f);
  EXPECT_EQ(decode(coarse, test), "");

  Cw reversed(kRate, 700.0f, 300.0f);
  EXPECT_EQ(decode(reversed, sig::cw_signal(kCwPreamble + "TEST TEST", kRate)), "");
  EXPECT_EQ(reversed.tone(), 0.0f);
}

TEST(Cw, StrongerSignalElsewhereTakesTheLock) {
  Cw cw(kRate, 300.0f, 1500.0f);
  const auto first = sig::cw_signal("VVV VVV VVV", kRate, {.tone_hz = 500, .noise = {}});
  EXPECT_THAT(decode(cw, first), HasSubstr("VVV"));
  EXPECT_NEAR(cw.tone(), 500.0f, 5.0f);
  const auto second = sig::cw_signal("TEST TEST TEST TEST", kRate, {.tone_hz = 1100, .amplitude = 0.8, .noise = {}});
  EXPECT_THAT(decode(cw, second), HasSubstr("TEST TEST"));
  EXPECT_NEAR(cw.tone(), 1100.0f, 5.0f);
  // Silence: the fourth failing search drops the tone but keeps its frequency.
  EXPECT_TRUE(cw.present());
  decode(cw, std::vector<float>(3 * kRate, 0.0f));
  EXPECT_FALSE(cw.present());
  EXPECT_NEAR(cw.tone(), 1100.0f, 5.0f);
}

TEST(Cw, DebugLinesOnStandardError) {
  ::setenv("CW_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  Cw cw(kRate, 300.0f, 700.0f);
  decode(cw, sig::cw_signal(kCwPreamble + "E", kRate));
  const auto err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("CW_DEBUG");
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "gate f600 p-?[0-9]+\\.[0-9] noise-?[0-9]+\\.[0-9] side-?[0-9]+\\.[0-9] n4 oktrue "
                       "presenttrue tone600\n"));
  EXPECT_THAT(err, ::testing::ContainsRegex("T(5[0-9]|6[0-9])\\[f-?[0-9]+ h-?[0-9]+ t-?[0-9]+\\] "));
  EXPECT_THAT(err, ::testing::ContainsRegex("_[0-9]+\\[f"));

  ::testing::internal::CaptureStderr();
  Cw quiet(kRate, 300.0f, 700.0f);
  decode(quiet, sig::cw_signal(kCwPreamble, kRate));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- RTTY ------------------------------------------------------------------------------------

std::vector<uint8_t> rtty_text_codes(std::string_view text) {
  // A steady "RY" pattern to tune on, then a letters shift and the text.
  auto codes = sig::ita2_encode("RYRYRYRYRYRYRYRYRYRYRYRYRY ");
  const auto body = sig::ita2_encode(text);
  codes.insert(codes.end(), body.begin(), body.end());
  return codes;
}

TEST(Rtty, EmptyCallsReturnNothing) {
  Rtty rtty(kRate);
  EXPECT_FALSE(rtty.push({}));
  EXPECT_EQ(rtty.slot_len(), 33u);
  EXPECT_EQ(Rtty(8000).slot_len(), 22u);
  EXPECT_EQ(Rtty(48000).slot_len(), 132u);
}

TEST(Rtty, CleanSignalDecodesAnywhereInTheRangeWithAnyStopLength) {
  struct Case {
    double mark, stop_bits;
  };
  for (const auto& c : {Case{580, 1.5}, Case{1445, 1.5}, Case{2125, 1.0}, Case{2295.5, 2.0},
                        Case{2795, 1.5}}) {
    Rtty rtty(kRate);
    const auto text = decode(rtty, sig::rtty_codes(rtty_text_codes("CQ DE DL1ABC 599 73 -/?"), kRate,
                                                   {.mark_hz = c.mark, .stop_bits = c.stop_bits, .noise = {}}));
    EXPECT_THAT(text, HasSubstr("CQ DE DL1ABC 599 73 -/?")) << c.mark;
    EXPECT_NEAR(rtty.mark(), c.mark, 10.0) << c.mark;
    EXPECT_EQ(rtty.mark() - rtty.space(), 170.0f);
  }
}

TEST(Rtty, UnbalancedTonesTuneOnTheStrongerOne) {
  struct Case {
    double space_gain;
    double want_mark;
  };
  // Upper tone 16 times stronger: it is the mark. Lower 16 times stronger: the lower tone is
  // taken as the mark and the space placed 170 Hz below it.
  for (const auto& c : {Case{0.25, 1445.0}, Case{4.0, 1275.0}, Case{0.5, 1445.0}}) {
    Rtty rtty(kRate);
    decode(rtty, sig::rtty_signal("RYRYRYRYRYRYRYRYRYRYRYRYRYRY", kRate,
                                  {.amplitude = 0.2, .space_gain = c.space_gain, .noise = {}}));
    EXPECT_NEAR(rtty.mark(), c.want_mark, 10.0) << c.space_gain;
    EXPECT_EQ(rtty.mark() - rtty.space(), 170.0f);
  }
}

TEST(Rtty, ShiftsAndControlCodes) {
  // figures 1, letters 1, then NUL, CR, LF, figures BEL, a space, 1, letters 1: the space returns
  // to letters unless the decoder is told to keep the shift.
  auto codes = rtty_text_codes("");
  codes.insert(codes.end(), {kIta2Figures, 1, kIta2Letters, 1, 0, 8, 2, kIta2Figures, 11, 4, 1,
                             kIta2Letters, 1});
  const auto signal = sig::rtty_codes(codes, kRate);
  Rtty rtty(kRate);
  EXPECT_THAT(decode(rtty, signal), ::testing::EndsWith("3E\n\a EE"));
  EXPECT_FALSE(rtty.figures());
  Rtty keeping(kRate, RttySpace::kKeepShift);
  EXPECT_THAT(decode(keeping, signal), ::testing::EndsWith("3E\n\a 3E"));
  EXPECT_FALSE(keeping.figures());
}

TEST(Rtty, FramingOnExactDecisions) {
  using detail::RttyFrame;
  auto frame = [](uint8_t code, std::size_t lead_marks) {
    std::vector<uint8_t> d(lead_marks, 1);
    const auto f = sig::rtty_frame_eighths(code);
    d.insert(d.end(), f.begin(), f.end());
    d.resize(64, 1);
    return d;
  };
  for (uint8_t code : {0, 1, 10, 21, 27, 31}) {
    const auto one = detail::rtty_frame(frame(code, 1));
    EXPECT_EQ(one.kind, RttyFrame::kAccepted);
    EXPECT_EQ(one.code, code);
    EXPECT_EQ(one.used, 55u);
    auto late = frame(code, 2);
    late[0] = 0;  // a space before the mark: the start bit begins one slot later
    const auto two = detail::rtty_frame(late);
    EXPECT_EQ(two.kind, RttyFrame::kAccepted);
    EXPECT_EQ(two.code, code);
    EXPECT_EQ(two.used, 56u);
  }
  // A start bit needs a mark before it and seven spaces in its eight slots.
  EXPECT_EQ(detail::rtty_frame(frame(1, 0)).kind, RttyFrame::kNoStart);
  auto short_start = frame(0, 1);
  short_start[7] = short_start[8] = 1;
  EXPECT_EQ(detail::rtty_frame(short_start).kind, RttyFrame::kNoStart);
  auto one_bad_slot = frame(0, 1);
  one_bad_slot[4] = 1;
  EXPECT_EQ(detail::rtty_frame(one_bad_slot).kind, RttyFrame::kAccepted);

  // Exactly two marks among the middle slots of any bit make the frame ambiguous; three decide.
  for (std::size_t bit = 0; bit < 5; ++bit) {
    auto d = frame(0, 1);
    d[1 + 10 + 8 * bit] = d[1 + 12 + 8 * bit] = 1;
    EXPECT_EQ(detail::rtty_frame(d).kind, RttyFrame::kRejected) << bit;
    d[1 + 13 + 8 * bit] = 1;
    const auto f = detail::rtty_frame(d);
    EXPECT_EQ(f.kind, RttyFrame::kAccepted) << bit;
    EXPECT_EQ(f.code, 1u << bit);
  }
  // The stop bit needs five marks in its eight slots.
  auto weak_stop = frame(1, 1);
  for (std::size_t i = 49; i < 53; ++i) weak_stop[i] = 0;
  EXPECT_EQ(detail::rtty_frame(weak_stop).kind, RttyFrame::kRejected);
  weak_stop[49] = 1;
  EXPECT_EQ(detail::rtty_frame(weak_stop).kind, RttyFrame::kAccepted);
}

// The decisions a clean signal gives: the mean of +1 (mark) and -1 (space) over the eighths each
// window covers, for the windows of half a bit (`len` 4) or a whole bit (8) starting at every slot.
std::vector<float> window_means(const std::vector<uint8_t>& eighths, std::size_t len) {
  std::vector<float> out;
  for (std::size_t k = 0; k + len <= eighths.size(); ++k) {
    float sum = 0.0f;
    for (std::size_t i = k; i < k + len; ++i) sum += eighths[i] != 0 ? 1.0f : -1.0f;
    out.push_back(sum / float(len));
  }
  return out;
}

TEST(Rtty, FramingOnBitLongWindows) {
  using detail::RttyFrame;
  // The start bit begins three slots after the oldest decision, as the slide from inside the
  // previous stop bit meets it.
  auto decisions = [](uint8_t code) {
    std::vector<uint8_t> eighths(3, 1);
    const auto f = sig::rtty_frame_eighths(code);
    eighths.insert(eighths.end(), f.begin(), f.end());
    eighths.resize(72, 1);
    auto half = window_means(eighths, 4), whole = window_means(eighths, 8);
    half.resize(64);
    whole.resize(64);
    return std::pair{half, whole};
  };
  for (uint8_t code : {0, 1, 10, 21, 27, 31}) {
    const auto [half, whole] = decisions(code);
    const auto f = detail::rtty_frame(half, whole);
    EXPECT_EQ(f.kind, RttyFrame::kAccepted) << int(code);
    EXPECT_EQ(f.code, code);
  }
  // A stray mark in the start's half-bit windows, as noise makes them, stops the half-bit rules;
  // the bit-long windows still read the start as space and keep the character.
  auto [half, whole] = decisions(21);
  half[4] = 0.9f;
  half[5] = 0.4f;
  EXPECT_EQ(detail::rtty_frame(half).kind, RttyFrame::kNoStart);
  const auto kept = detail::rtty_frame(half, whole);
  EXPECT_EQ(kept.kind, RttyFrame::kAccepted);
  EXPECT_EQ(kept.code, 21);
  // The stop must read mark both where the half-bit edge puts it (else a start found inside a
  // character passes by sliding its stop onto a mark) and over the whole bit at every alignment.
  auto early_space = decisions(21).first;
  for (std::size_t k = 49; k < 57; ++k) early_space[k] = -0.5f;
  EXPECT_EQ(detail::rtty_frame(early_space, whole).kind, RttyFrame::kRejected);
  for (std::size_t k = 40; k < 64; ++k) whole[k] = std::min(whole[k], -0.5f);
  EXPECT_EQ(detail::rtty_frame(half, whole).kind, RttyFrame::kRejected);
}

// Where the previous frame's stop bit would end after one bit (slot 3 here), the next start may
// follow at once or after half a bit or a whole bit more; only a pause leaves it to the edge search.
TEST(Rtty, FramingInTheRhythmOfThePreviousCharacter) {
  using detail::RttyFrame;
  const std::size_t places[] = {3, 7, 11};
  for (std::size_t extra : {0, 4, 8}) {
    for (uint8_t code : {1, 21, 27, 31}) {
      std::vector<uint8_t> eighths(3 + extra, 1);
      const auto f = sig::rtty_frame_eighths(code, 1.0);
      eighths.insert(eighths.end(), f.begin(), f.end());
      eighths.resize(72, 1);
      auto whole = window_means(eighths, 8);
      whole.resize(64);
      const auto got = detail::rtty_following_frame(whole, places);
      EXPECT_EQ(got.kind, RttyFrame::kAccepted) << extra;
      EXPECT_EQ(got.code, code) << extra;
      EXPECT_EQ(got.start, 3 + extra);
      EXPECT_EQ(got.start + 56 - got.used, 3u);  // the next one is looked for alike
      EXPECT_LE(detail::following_frame_reach(places[2]), whole.size());
    }
  }
  // A pause: a steady mark where every stop length would have ended, the start a bit later.
  std::vector<uint8_t> paused(3 + 16, 1);
  const auto f = sig::rtty_frame_eighths(1, 1.0);
  paused.insert(paused.end(), f.begin(), f.end());
  paused.resize(80, 1);
  auto whole = window_means(paused, 8);
  whole.resize(64);
  EXPECT_EQ(detail::rtty_following_frame(whole, places).kind, RttyFrame::kRejected);
}

// minimodem's transmission begins with two bits of idle mark and a letters shift after the noise
// before it. A false start in that noise three bits early turned the shift into a figures shift
// (":1 :1 $3" for "CQ CQ DE"), and characters were lost where one bit of a frame dipped in the
// noise; at -5 and -6 dB half the seeds lost text that way. Now each comes out whole.
TEST(Rtty, WeakTransmissionFromAnotherGeneratorComesOutWhole) {
  const auto signal = sig::fixture_u8("digi/rtty_minimodem_cq_8k.wav");
  constexpr uint32_t kFixtureRate = 8000;
  const double power = sig::mean_power(signal);
  for (double snr : {-5.0, -6.0}) {
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      std::vector<float> audio(static_cast<std::size_t>(1.7 * kFixtureRate), 0.0f);
      audio.insert(audio.end(), signal.begin(), signal.end());
      audio.resize(audio.size() + 6 * kFixtureRate, 0.0f);
      sig::add_noise(audio, kFixtureRate, snr, power, seed);
      Rtty rtty(kFixtureRate);
      EXPECT_EQ(decode(rtty, audio), "CQ CQ DE DL1ABC K\n") << snr << " dB, seed " << seed;
    }
  }
}

TEST(Rtty, WeakSignalFromAnotherGenerator) {
  // minimodem's RTTY (mark 2125 Hz, 8000 samples/s) with white noise at -3 dB in 2500 Hz, which
  // half-bit decisions alone garble.
  const auto bytes = rxbench::read_file(std::string(CORVID_FIXTURES_DIR) + "/digi/rtty_minimodem_8k.wav");
  ASSERT_TRUE(bytes) << bytes.error();
  auto wav = rxbench::read_wav(*bytes);
  ASSERT_TRUE(wav) << wav.error();
  for (uint32_t seed : {1u, 2u, 3u}) {
    auto audio = wav->samples;
    sig::add_noise(audio, wav->rate, -3.0, seed);
    Rtty rtty(wav->rate);
    EXPECT_THAT(decode(rtty, audio), HasSubstr("DL1ABC K\nUR RST 599 5NN? 73 (QRU)")) << seed;
    EXPECT_NEAR(rtty.mark(), 2125.0f, 10.0f);
  }
}

TEST(Rtty, DecisionWindowStaysBoundedAndNoiseGivesNothing) {
  Rtty rtty(kRate);
  const auto s = concat(sig::rtty_signal("RYRYRYRYRYRYRYRYRYRYRYRY", kRate), white_noise(2.0, 5));
  std::size_t most = 0;
  for (std::size_t at = 0; at < s.size(); at += 700) {
    rtty.push(std::span<const float>(s).subspan(at, std::min<std::size_t>(700, s.size() - at)));
    most = std::max(most, rtty.decisions());
  }
  EXPECT_LE(most, 64u);
  EXPECT_GE(most, 62u);

  Rtty quiet(kRate);
  EXPECT_EQ(decode(quiet, white_noise(30.0, 6)), "");
  EXPECT_EQ(quiet.mark(), 0.0f);
}

// ---- PSK31 -----------------------------------------------------------------------------------

std::vector<bool> bits_of(std::string_view text) {
  std::vector<bool> bits;
  for (char c : text) {
    if (c == '0' || c == '1') bits.push_back(c == '1');
  }
  return bits;
}

TEST(Psk31, EmptyCallsReturnNothing) {
  Psk31 psk(kRate);
  EXPECT_FALSE(psk.push({}));
  decode(psk, sig::psk31_signal("", kRate));
  EXPECT_TRUE(psk.present());
  EXPECT_FALSE(psk.push({}));
}

TEST(Psk31, CleanSignalDecodesAtAnyCarrier) {
  for (double carrier : {320.0, 1000.0, 1001.0, 1234.5, 1777.7, 2790.0}) {
    Psk31 psk(kRate);
    const auto text = decode(psk, sig::psk31_signal("CQ CQ de DL1ABC: 599, 73! {~}", kRate,
                                                    {.carrier_hz = carrier, .noise = {}}));
    EXPECT_THAT(text, HasSubstr("CQ CQ de DL1ABC: 599, 73! {~}")) << carrier;
    EXPECT_NEAR(psk.carrier(), carrier, 1.0) << carrier;
    EXPECT_EQ(std::fmod(psk.carrier(), 0.5f), 0.0f);
  }
}

TEST(Psk31, IdleGivesNoTextButACarrier) {
  Psk31 psk(kRate);
  EXPECT_EQ(decode(psk, sig::psk31_signal("", kRate, {.carrier_hz = 1500, .lead_s = 10, .noise = {}})), "");
  EXPECT_NEAR(psk.carrier(), 1500.0f, 1.0f);
}

TEST(Psk31, CharacterFramingOnTheBitStream) {
  struct Case {
    std::string_view bits;
    std::string text;
  };
  const Case cases[] = {
      {"11 00 1 00 11 00", "e e"},
      {"11 000 0 1011 00", "ea"},                    // leading zeros do not change a character
      {"1 00 11111111111111111 11 00 101 00", " et"},  // 17 ones without "00" are dropped
      {"1111111111 00 1011 00", "a"},                // a pattern outside the table gives nothing
      {"1010101011 00 11101 00 11111 00", std::string("\0\n\r", 3)},
  };
  for (const auto& c : cases) {
    Psk31 psk(kRate);
    EXPECT_EQ(decode(psk, sig::psk31_bits(bits_of(c.bits), kRate)), c.text) << c.bits;
  }
}

TEST(Psk31, CarrierMoveRelocksAndSilenceStopsDecoding) {
  Psk31 psk(kRate);
  EXPECT_THAT(decode(psk, sig::psk31_signal("first station", kRate, {.carrier_hz = 1000, .noise = {}})),
              HasSubstr("first station"));
  EXPECT_NEAR(psk.carrier(), 1000.0f, 1.0f);
  EXPECT_THAT(decode(psk, sig::psk31_signal("second station", kRate, {.carrier_hz = 1100, .noise = {}})),
              HasSubstr("second station"));
  EXPECT_NEAR(psk.carrier(), 1100.0f, 1.0f);
  EXPECT_EQ(decode(psk, std::vector<float>(6 * kRate, 0.0f)), "");
  EXPECT_FALSE(psk.present());
  EXPECT_NEAR(psk.carrier(), 1100.0f, 1.0f);  // kept for the next success
}

// Below 11.2 kHz the doubled carrier of the upper range is past the Nyquist frequency; a scan
// reaching there locked onto the folded line (1500 Hz at 8000 Hz read as 2500 Hz, no text).
TEST(Psk31, LowRatesFindTheCarrierAndNotItsAlias) {
  struct Case {
    uint32_t rate;
    double carrier;
  };
  const Case cases[] = {{8000, 1500}, {8000, 1900}, {8000, 400}, {6000, 1200}, {11025, 2700}, {11025, 1500}};
  for (const auto& c : cases) {
    Psk31 psk(c.rate);
    const auto text =
        decode(psk, sig::psk31_signal("CQ CQ de DL1ABC: 599, 73!", c.rate, {.carrier_hz = c.carrier, .noise = {}}));
    EXPECT_THAT(text, HasSubstr("de DL1ABC: 599, 73!")) << c.rate << " " << c.carrier;
    EXPECT_NEAR(psk.carrier(), c.carrier, 1.0) << c.rate << " " << c.carrier;
  }
}

// A signal sox put together (testing/fixtures/digi/make_psk31_sox.sh): 1500 Hz at 8000 samples/s.
TEST(Psk31, SoxSignalAt8kHzDecodesTheSameInAnyChunks) {
  const auto audio = sig::fixture_u8("digi/psk31_sox_8k.wav");
  ASSERT_GT(audio.size(), 8000u * 5);
  std::string first;
  for (std::size_t chunk : {1, 7, 512, 1024, 4096}) {
    Psk31 psk(8000);
    const auto text = decode(psk, audio, chunk);
    EXPECT_THAT(text, HasSubstr("de k1abc k")) << chunk;
    EXPECT_NEAR(psk.carrier(), 1500.0f, 1.0f) << chunk;
    if (chunk == 1) first = text;
    EXPECT_EQ(text, first) << chunk;
  }
}

TEST(Psk31, NoiseAloneGivesNothing) {
  Psk31 psk(kRate);
  EXPECT_EQ(decode(psk, white_noise(30.0, 9)), "");
}

// ---- Whole transmissions ---------------------------------------------------------------------

// A recording made by another program, put on the air: `lead_s` of noise before it (the signal
// starts somewhere inside a search period), `tail_s` after it, white noise over everything at
// `snr_db` against the transmission's own power.
std::vector<float> on_the_air(const std::vector<float>& signal, uint32_t rate, double lead_s, double tail_s,
                              double snr_db) {
  const double power = sig::mean_power(signal);
  std::vector<float> s(static_cast<std::size_t>(lead_s * rate), 0.0f);
  s.insert(s.end(), signal.begin(), signal.end());
  s.resize(s.size() + static_cast<std::size_t>(tail_s * rate), 0.0f);
  sig::add_noise(s, rate, snr_db, power, 5);
  return s;
}

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Each transmission starts with its first word (no "VVV", no "RY" run, half a second of PSK31
// idle) and is followed by seconds of noise. The text comes out whole, from the first character,
// with nothing made of the noise before or after it, and alike for every chunk size.
TEST(Transmissions, FirstWordToLastAndNothingFromTheNoiseInAnyChunks) {
  struct Case {
    std::string_view mode;
    std::string fixture;  // 8-bit, 8000 samples/s, see make_fixtures.sh and make_psk31_sox.sh
    double lead_s, snr_db;
    std::string text;
    float freq;
  };
  const Case cases[] = {
      {"cw", "digi/cw_ebook2cw_25wpm_8k.wav", 1.3, 12.0, "CQ DE DL1ABC K", 700.0f},
      {"rtty", "digi/rtty_minimodem_cq_8k.wav", 1.7, 3.0, "CQ CQ DE DL1ABC K\n", 2125.0f},
      {"psk31", "digi/psk31_sox_short_8k.wav", 2.4, 6.0, "cq de k1abc k", 1500.0f},
  };
  constexpr uint32_t kFixtureRate = 8000;
  for (const auto& c : cases) {
    const auto signal = sig::fixture_u8(c.fixture);
    ASSERT_GT(signal.size(), kFixtureRate) << c.fixture;
    const auto audio = on_the_air(signal, kFixtureRate, c.lead_s, 6.0, c.snr_db);
    for (std::size_t chunk : {1, 7, 512, 1024, 4096}) {
      std::string text;
      float freq = 0.0f;
      if (c.mode == "cw") {
        Cw cw(kFixtureRate, 300.0f, 1000.0f);
        text = trim_right(decode(cw, audio, chunk));
        freq = cw.tone();
      } else if (c.mode == "rtty") {
        Rtty rtty(kFixtureRate);
        text = decode(rtty, audio, chunk);
        freq = rtty.mark();
      } else {
        Psk31 psk(kFixtureRate);
        text = decode(psk, audio, chunk);
        freq = psk.carrier();
      }
      EXPECT_EQ(text, c.text) << c.mode << ", chunks of " << chunk;
      EXPECT_NEAR(freq, c.freq, 10.0f) << c.mode << ", chunks of " << chunk;
    }
  }
}

// ---- Sample rates ----------------------------------------------------------------------------

// Built for any rate a WAV header can name, a decoder either refuses the rate (create) or works:
// the constructor gives a decoder that takes a short buffer without a crash, a hang or text.
// Inside the range each decoder still reads a clean signal made at that rate.
TEST(Rates, OutsideTheWorkingRangeRefusedInsideDecoded) {
  struct Case {
    uint32_t rate;
    bool works;
  };
  const Case cases[] = {{0, false},     {1, false},      {7, false},       {100, false},
                        {8000, true},   {12000, true},   {48000, true},    {192000, true},
                        {1000000, false}, {4294967295u, false}};
  for (const auto& c : cases) {
    const auto cw = Cw::create(c.rate, 300.0f, 700.0f);
    const auto rtty = Rtty::create(c.rate);
    const auto psk = Psk31::create(c.rate);
    EXPECT_EQ(cw.has_value(), c.works) << c.rate;
    EXPECT_EQ(rtty.has_value(), c.works) << c.rate;
    EXPECT_EQ(psk.has_value(), c.works) << c.rate;
    if (!c.works) {
      EXPECT_EQ(rtty.error(), fmt::format("RTTY decoding needs a sample rate from 6000 to 384000 Hz, not {} Hz", c.rate));
      EXPECT_EQ(cw.error(), fmt::format("CW decoding needs a sample rate from 1000 to 384000 Hz, not {} Hz", c.rate));
      EXPECT_EQ(psk.error(), fmt::format("PSK31 decoding needs a sample rate from 2000 to 384000 Hz, not {} Hz", c.rate));
    }

    // Two seconds at 8000 samples/s, a tone with some noise: short for every rate.
    std::vector<float> buffer(16000);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.5f * std::sin(0.7f * float(i));
    sig::add_noise(buffer, 8000, 10.0, 3);
    Cw cw_any(c.rate, 300.0f, 700.0f);
    Rtty rtty_any(c.rate);
    Psk31 psk_any(c.rate);
    for (std::size_t chunk : {1, 4096}) {
      EXPECT_EQ(decode(cw_any, buffer, chunk), "") << c.rate;
      EXPECT_EQ(decode(rtty_any, buffer, chunk), "") << c.rate;
      EXPECT_EQ(decode(psk_any, buffer, chunk), "") << c.rate;
    }

    if (c.rate == 48000 || c.rate == 192000) {
      Cw cw_ok = *cw;
      Rtty rtty_ok = *rtty;
      Psk31 psk_ok = *psk;
      EXPECT_THAT(decode(cw_ok, sig::cw_signal(kCwPreamble + "CQ DE DL1ABC", c.rate)), HasSubstr("CQ DE DL1ABC"));
      EXPECT_THAT(decode(rtty_ok, sig::rtty_codes(rtty_text_codes("CQ DE DL1ABC"), c.rate)),
                  HasSubstr("CQ DE DL1ABC"));
      EXPECT_THAT(decode(psk_ok, sig::psk31_signal("cq de dl1abc", c.rate)), HasSubstr("cq de dl1abc"));
    }
  }
}

// ---- Noise limits ----------------------------------------------------------------------------

// SNR is the carrier (key-down) power over the noise in 2500 Hz. "works" decodes the text whole
// for every seed; at "fails" the algorithm has clearly stopped working. Over ten seeds the whole
// text came through: CW every time down to +5 dB, 6 in 10 at +4, none at +3 (the 4 ms keying
// blocks see some 250 Hz of noise); RTTY every time down to +3 dB, 8 in 10 at 0 (since it
// decodes from the start of the transmission and judges every bit's power, seed 1 of these
// three still comes through at -7 dB, none at -9); PSK31 every time down to 0 dB, 3 in 10 at -2,
// none at -3.
TEST(Limits, SnrWhereEachDecoderStopsWorking) {
  struct Case {
    std::string_view mode;
    double works_db, fails_db;
  };
  const Case table[] = {{"cw", 6.0, 2.0}, {"rtty", 3.0, -9.0}, {"psk31", 0.0, -4.0}};
  const std::string text = "THE QUICK BROWN FOX 1234";
  const std::string psk_text = "the quick brown fox 1234";
  for (const auto& c : table) {
    for (double snr : {c.works_db, c.fails_db}) {
      for (uint32_t seed = 1; seed <= 3; ++seed) {
        const sig::Noise noise{snr, seed};
        std::string got;
        bool found = false;
        if (c.mode == "cw") {
          Cw cw(kRate, 300.0f, 700.0f);
          got = decode(cw, sig::cw_signal(kCwPreamble + text, kRate, {.noise = noise}));
          found = got.find(text) != std::string::npos;
        } else if (c.mode == "rtty") {
          Rtty rtty(kRate);
          got = decode(rtty, sig::rtty_codes(rtty_text_codes(text), kRate, {.noise = noise}));
          found = got.find(text) != std::string::npos;
        } else {
          Psk31 psk(kRate);
          got = decode(psk, sig::psk31_signal(psk_text, kRate, {.noise = noise}));
          found = got.find(psk_text) != std::string::npos;
        }
        if (snr == c.works_db) {
          EXPECT_TRUE(found) << c.mode << " at " << snr << " dB, seed " << seed << ": " << got;
        } else {
          EXPECT_FALSE(found) << c.mode << " at " << snr << " dB, seed " << seed << ": " << got;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvid::digi
