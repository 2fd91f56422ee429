// The arguments of the commands: numbers as typed, positions, defaults, the command words.
#include "corvid/rxbench/args.hpp"
#include "corvid/rxbench/dispatch.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace rx = corvid::rxbench;

// ---------------------------------------------------------------------------------------------
// Arguments

TEST(Args, StrictIntegers) {
  // An empty optional means the text is refused for that width, so one row can be a number for one
  // parser and no number for another.
  struct Case {
    const char* text;
    std::optional<uint16_t> u16;
    std::optional<int32_t> i32;
    std::optional<uint64_t> u64;
  };
  // The rows sit on the borders of each width: 65535 is the last value for 16 bits and 65536 the
  // first one refused there. A minus sign rules a text out for the unsigned parsers even when the
  // value would fit, as "-0" shows. Blanks, a second sign, hex and exponents are refused by all
  // three.
  const std::vector<Case> cases{
      {"8073", 8073, 8073, 8073},
      {"+80", 80, 80, 80},
      {"007", 7, 7, 7},
      {"65535", 65535, 65535, 65535},
      {"65536", {}, 65536, 65536},
      {"99999", {}, 99999, 99999},
      {"-1", {}, -1, {}},
      {"-0", {}, 0, {}},
      {"-2147483648", {}, std::numeric_limits<int32_t>::min(), {}},
      {"2147483648", {}, {}, 2147483648u},
      {"18446744073709551615", {}, {}, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", {}, {}, {}},
      {"", {}, {}, {}},
      {"+", {}, {}, {}},
      {"-", {}, {}, {}},
      {"+-1", {}, {}, {}},
      {" 80", {}, {}, {}},
      {"80 ", {}, {}, {}},
      {"8 0", {}, {}, {}},
      {"0x10", {}, {}, {}},
      {"1e3", {}, {}, {}},
      {"abc", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rx::parse_u16(c.text), c.u16);
    EXPECT_EQ(rx::parse_i32(c.text), c.i32);
    EXPECT_EQ(rx::parse_u64(c.text), c.u64);
  }
}

TEST(Args, DecimalFloats) {
  struct Case {
    const char* text;
    std::optional<double> f64;
    std::optional<float> f32;
  };
  // 1e39 fits a double but lies above the largest float, about 3.4e38, so only the f32 column is
  // empty.
  const std::vector<Case> cases{
      {"7100", 7100.0, 7100.0f},
      {"14074.5", 14074.5, 14074.5f},
      {"+1.5", 1.5, 1.5f},
      {"-2.5E-1", -0.25, -0.25f},
      {"1e3", 1000.0, 1000.0f},
      {".5", 0.5, 0.5f},
      {"5.", 5.0, 5.0f},
      {"0.1", 0.1, 0.1f},
      {"1e39", 1e39, {}},
      {"1e400", {}, {}},
      {"1e-400", {}, {}},  // beyond the range the other way: no usable number either
      {"", {}, {}},
      {".", {}, {}},
      {"+-1.5", {}, {}},
      {"--1", {}, {}},
      {"e5", {}, {}},
      {"1e", {}, {}},
      {"1e+", {}, {}},
      {"inf", {}, {}},
      {"NaN", {}, {}},
      {"0x10", {}, {}},
      {" 1", {}, {}},
      {"1 ", {}, {}},
      {"1,5", {}, {}},
      {"abc", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The comparison is exact: "0.1" must give the double nearest to 0.1 here and the float
    // nearest to it on the next line.
    EXPECT_EQ(rx::parse_f64(c.text), c.f64);
    EXPECT_EQ(rx::parse_f32(c.text), c.f32);
  }
}

TEST(Args, PositionsAndDefaults) {
  // Positions count from the program name at 0, so "host" is 2, the empty argument is 7 and "2.5"
  // is 8, the last one.
  const rx::Args args({"rxbench", "probe", "host", "abc", "99999", "-1", "x", "", "2.5"});
  EXPECT_EQ(args.str(2, "localhost"), "host");
  EXPECT_EQ(args.str(20, "localhost"), "localhost");
  EXPECT_THROW(args.u16(3, 8073), rx::UsageError);  // does not parse
  EXPECT_THROW(args.u16(4, 8073), rx::UsageError);  // out of range
  EXPECT_THROW(args.u16(5, 8073), rx::UsageError);  // negative
  EXPECT_EQ(args.u16(20, 8073), 8073);              // absent
  // The same "-1" that is refused as a port number above is an ordinary signed value.
  EXPECT_EQ(args.i32(5, 300), -1);
  EXPECT_THROW(args.u64(6, 60), rx::UsageError);
  EXPECT_EQ(args.f64(7, 14074.0), 14074.0);  // empty
  EXPECT_EQ(args.f32(8, 1500.0f), 2.5f);
  // Position 9 is one past the last argument and gives the default, just as the far position 20
  // does.
  EXPECT_EQ(args.f32(9, 1500.0f), 1500.0f);
}

TEST(Dispatch, CommandWordsAreExact) {
  for (const char* word :
       {"fax", "aprs", "decode", "msk144", "owrx", "record", "probe", "probeall", "owrxprobe"}) {
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(rx::find_command(word).has_value()) << word;
    EXPECT_EQ(rx::find_command(word)->word, word);
  }
  for (const char* host : {"FAX", "Probe", "fax ", " fax", "fa", "faxx", "", "localhost"}) {
    EXPECT_FALSE(rx::find_command(host).has_value()) << host;
  }
}

TEST(Args, KeyedWordsAreTakenWhereverTheyStand) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> then;
    std::vector<std::string> rest;  // the positions after the command word, once it is taken
  };
  const std::vector<Case> cases{
      {{"rxbench", "owrx", "u", "7100", "usb", "30", "out.wav", "cw", "then=14074:usb:5"}, "14074:usb:5",
       {"u", "7100", "usb", "30", "out.wav", "cw"}},
      {{"rxbench", "owrx", "u", "then=", "7100"}, "", {"u", "7100"}},
      {{"rxbench", "owrx", "u", "7100", "usb", "30", "", "then=::1"}, "::1", {"u", "7100", "usb", "30", ""}},
      {{"rxbench", "owrx", "u", "x=then=1"}, std::nullopt, {"u", "x=then=1"}},
      // The command word itself is never taken.
      {{"rxbench", "then=1"}, "1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    rx::Args args(c.argv);
    args.set_command(c.argv[1] == "owrx" ? "owrx" : "", "");
    // The word has to be taken before the positions are read, since the arguments behind it move
    // down: in the second case "7100" goes from position 4 to 3.
    EXPECT_EQ(args.take("then"), c.then);
    const std::size_t first = c.argv[1] == "owrx" ? 2 : 1;
    std::vector<std::string> rest;
    // An empty argument still counts as present, so it does not end this loop; the third case
    // expects its "" to be kept.
    for (std::size_t i = first; args.has(i); ++i) rest.emplace_back(*args.at(i));
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(Args, RangesOfWhatTheNumbersAre) {
  const rx::Args args({"rxbench", "x", "1", "65535", "0", "2000000", "-24000", "24000", "", "0"});
  EXPECT_EQ(args.port(2, 8073), 1);
  EXPECT_EQ(args.port(3, 8073), 65535);
  EXPECT_THROW(args.port(4, 8073), rx::UsageError);
  // Position 4 holds the "0" that was just refused as a port; as a frequency it is the lowest
  // value allowed.
  EXPECT_EQ(args.khz(4, 14074.0), 0.0);
  EXPECT_EQ(args.khz(5, 14074.0), 2000000.0);
  EXPECT_EQ(args.cut_hz(6, 300, "low cut"), -24000);
  EXPECT_EQ(args.cut_hz(7, 700, "high cut"), 24000);
  EXPECT_EQ(args.audio_hz(7, 1500.0f, "audio Hz"), 24000.0f);
  EXPECT_THROW(args.cut_hz(5, 700, "high cut"), rx::UsageError);
  // "" and absent both mean the default, for numbers and for words.
  EXPECT_EQ(args.port(8, 8073), 8073);
  EXPECT_EQ(args.seconds(8, 40), 40u);
  EXPECT_EQ(args.word_or(8, "cw"), "cw");
  // A typed zero is a value of its own and must not be replaced by the default of 40.
  EXPECT_EQ(args.seconds(9, 40), 0u);
  EXPECT_EQ(args.seconds(30, 40), 40u);
}
