// What the program prints: numbers, quoting, durations, JSON members and the trace lines.
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"
#include "corvid/util/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "program_support.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace rx = corvid::rxbench;
using rxbench_tests::kForgery;
using rxbench_tests::kForgeryShown;

// ---------------------------------------------------------------------------------------------
// Printing

TEST(Text, Numbers) {
  // For these two the precision has no effect, while the width still applies. Infinity takes a
  // plus sign when one is asked for; NaN stays without.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string got;
    const char* want;
  };
  // display writes the shortest digits that give the value back, without an exponent even for
  // 1e20. It has to keep the type: 0.1f prints as 0.1, but widened to double first it shows
  // 0.10000000149011612. debug keeps a ".0" on whole numbers and turns to an exponent for very
  // large or small ones. Fixed precision rounds the exact binary value with ties to even: 0.25
  // gives 0.2, 2.5 gives 2 and 3.5 gives 4, while 12.35 lies just below its tie and gives 12.3.
  // Zero padding goes between sign and digits.
  const std::vector<Case> cases{
      // shortest
      {rx::display(7100.0), "7100"},
      {rx::display(145500.0), "145500"},
      {rx::display(0.1), "0.1"},
      {rx::display(0.1f), "0.1"},
      {rx::display(static_cast<double>(0.1f)), "0.10000000149011612"},
      {rx::display(-2.5), "-2.5"},
      {rx::display(1e20), "100000000000000000000"},
      {rx::display(1.5e-7), "0.00000015"},
      {rx::display(0.0), "0"},
      {rx::display(-0.0), "-0"},
      {rx::display(nan), "NaN"},
      {rx::display(inf), "inf"},
      {rx::display(-inf), "-inf"},
      {fmt::format("{}", rx::num(1500.0f)), "1500"},
      {fmt::format("fc {}", rx::num(1499.9f)), "fc 1499.9"},
      // debug
      {rx::debug(1445.0), "1445.0"},
      {rx::debug(1275.0f), "1275.0"},
      {rx::debug(0.1f), "0.1"},
      {rx::debug(0.0), "0.0"},
      {rx::debug(-3.0), "-3.0"},
      {rx::debug(1e-4), "0.0001"},
      {rx::debug(1e-7), "1e-7"},
      {rx::debug(1.5e16), "1.5e16"},
      {rx::debug(1e15), "1000000000000000.0"},
      {rx::debug(nan), "NaN"},
      {fmt::format("{:?}", rx::num(21.0f)), "21.0"},
      // fixed precision, signs, widths
      {rx::fixed(0.25, 1), "0.2"},
      {rx::fixed(2.5, 0), "2"},
      {rx::fixed(3.5, 0), "4"},
      {rx::fixed(-0.04, 1), "-0.0"},
      {rx::fixed(nan, 1), "NaN"},
      {rx::fixed(inf, 2), "inf"},
      {fmt::format("({:.1} s)", rx::num(0.5)), "(0.5 s)"},
      {fmt::format("({:.1} s)", rx::num(inf)), "(inf s)"},
      {fmt::format("({:.1} s)", rx::num(nan)), "(NaN s)"},
      {fmt::format("{:.0}", rx::num(1445.6)), "1446"},
      {fmt::format("{:+5.1}", rx::num(3.0)), " +3.0"},
      {fmt::format("{:+5.1}", rx::num(-12.34)), "-12.3"},
      {fmt::format("{:+5.1}", rx::num(-123.4)), "-123.4"},
      {fmt::format("{:+4.2}", rx::num(0.1f)), "+0.10"},
      {fmt::format("{:+4.2}", rx::num(-1.0)), "-1.00"},
      {fmt::format("{:+.1}", rx::num(inf)), "+inf"},
      {fmt::format("{:+.1}", rx::num(nan)), "NaN"},
      {fmt::format("{:+}", rx::num(0.0)), "+0"},
      {fmt::format("{:>6.1}s", rx::num(1.25)), "   1.2s"},
      {fmt::format("{:6.1}s", rx::num(12.35)), "  12.3s"},
      {fmt::format("{:6.1}", rx::num(nan)), "   NaN"},
      {fmt::format("{:<6.1}|", rx::num(1.0)), "1.0   |"},
      {fmt::format("{:^7.1}|", rx::num(1.0)), "  1.0  |"},
      {fmt::format("{:*>6}", rx::num(2.0)), "*****2"},
      {fmt::format("{:06.1}", rx::num(-1.5)), "-001.5"},
      {fmt::format("{:6.0} Hz", rx::num(1500.4f)), "  1500 Hz"},
      {rx::elapsed_prefix(12.34), "  12.3s"},
      {rx::elapsed_prefix(0.0), "   0.0s"},
      {rx::elapsed_prefix(12345.67), "12345.7s"},
  };
  for (const auto& c : cases) {
    // One side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Text, QuotedOptionalAndPairs) {
  struct Case {
    std::string got;
    const char* want;
  };
  // A named vector selects the overload for lists, which prints brackets and puts each element
  // through the same quoting as a single string.
  const std::vector<std::string> none;
  const std::vector<std::string> profiles{"20m FT8", "say \"hi\""};
  const std::vector<Case> cases{
      {rx::quoted(""), R"("")"},
      {rx::quoted("Kiwi \"one\" \\ two"), R"("Kiwi \"one\" \\ two")"},
      {rx::quoted(std::string("t\tr\rn\nz\0.", 9)), R"("t\tr\rn\nz\0.")"},
      {rx::quoted("esc\x1b del\x7f"), R"("esc\u{1b} del\u{7f}")"},
      {rx::quoted("zero\u200bwidth"), R"("zero\u{200b}width")"},
      {rx::quoted("nb\u00a0sp\u2028ls\ufeff"), R"("nb\u{a0}sp\u{2028}ls\u{feff}")"},
      {rx::quoted("pua\ue000\U0010fffd"), R"("pua\u{e000}\u{10fffd}")"},
      {rx::quoted("Zürich 東京 'ok'"), "\"Zürich 東京 'ok'\""},
      {rx::quoted("bad\xff"), "\"bad\uFFFD\""},
      {rx::quoted(none), "[]"},
      {rx::quoted(profiles), R"(["20m FT8", "say \"hi\""])"},
      {rx::some(std::optional<float>(21.5f)), "Some(21.5)"},
      {rx::some(std::optional<double>(3.0)), "Some(3.0)"},
      {rx::some(std::optional<float>(0.1f)), "Some(0.1)"},
      {rx::some(std::optional<uint16_t>(270)), "Some(270)"},
      {rx::some(std::optional<int>(-5)), "Some(-5)"},
      {rx::some(std::optional<std::string>("x")), R"(Some("x"))"},
      {rx::some(std::optional<float>()), "None"},
      {rx::pair_text(1445.0f, 1275.0f), "(1445.0, 1275.0)"},
      {rx::pair_text(1445.5, 0.1), "(1445.5, 0.1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Text, Durations) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The unit is the largest in which the value is at least one, and seconds are the top: 61 s does
  // not become a minute. The fraction keeps only the digits it needs, so 1500 µs is 1.5ms, yet a
  // single nanosecond beyond a second still shows.
  const std::vector<Case> cases{
      {milliseconds(2731), "2.731s"},  {seconds(1), "1s"},
      {seconds(61), "61s"},            {nanoseconds(1'000'000'001), "1.000000001s"},
      {microseconds(1500), "1.5ms"},   {milliseconds(999), "999ms"},
      {microseconds(1), "1µs"},        {nanoseconds(1'250), "1.25µs"},
      {nanoseconds(12), "12ns"},       {nanoseconds(0), "0ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rx::duration_text(c.d), c.want);
  }
}

TEST(Text, JsonMembers) {
  // member_text gives the value as JSON text, so a string keeps its quotes and -127.0 its
  // fraction. A member that is absent, or a body that is not an object, reads as null and raises
  // no error.
  const corvid::util::Json body = {{"message", "receiving"}, {"smeter_db", -127.0}, {"rate", 12000}};
  EXPECT_EQ(rx::member_text(body, "message"), R"("receiving")");
  EXPECT_EQ(rx::member_text(body, "smeter_db"), "-127.0");
  EXPECT_EQ(rx::member_text(body, "rate"), "12000");
  EXPECT_EQ(rx::member_text(body, "ranges_khz"), "null");
  EXPECT_EQ(rx::member_text(corvid::util::Json("text"), "message"), "null");
}

TEST(Trace, DecodeLines) {
  corvid::receiver::RxDecode d;
  d.utc = "101530";
  d.snr = -12.0f;
  d.dt = 0.25f;
  d.freq_hz = 1234.5f;
  d.text = "CQ K1ABC FN42";
  // These values fill their columns. The second line below shows the padding: the signal level is
  // right-aligned to five characters and the frequency to six, so " +3.0" and "  50.0" line up
  // with them.
  EXPECT_EQ(rx::decode_line(d), "101530 -12.0 +0.25 1234.5  CQ K1ABC FN42");
  d.snr = 3.04f;
  d.dt = -1.5f;
  d.freq_hz = 50.0f;
  // The two spaces before the message remain even when there is no text.
  d.text = "";
  EXPECT_EQ(rx::decode_line(d), "101530  +3.0 -1.50   50.0  ");
}

TEST(Trace, EventBodyFields) {
  using corvid::util::Json;
  // The value of "big" is the largest 64-bit unsigned number, which a conversion through a signed
  // integer or a double would not preserve.
  const Json body = Json::parse(R"({"rate": 12000, "big": 18446744073709551615, "neg": -1,
                                    "float": 8000.0, "text": "CQ", "num_text": "8000"})");
  EXPECT_EQ(rx::json_unsigned(body, "rate"), 12000u);
  EXPECT_EQ(rx::json_unsigned(body, "big"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rx::json_unsigned(Json{{"seq", 21}}, "seq"), 21u);  // built, not parsed: signed
  // A number counts only if it is a non-negative integer in JSON: 8000.0 is refused although it is
  // whole, and so are digits inside a string.
  for (const char* key : {"neg", "float", "num_text", "absent"}) {
    EXPECT_EQ(rx::json_unsigned(body, key), std::nullopt) << key;
  }
  EXPECT_EQ(rx::json_unsigned(Json::array({1}), "rate"), std::nullopt);
  EXPECT_EQ(rx::json_string(body, "text"), "CQ");
  // A wrong type and an absent member both give an empty string, so a caller cannot tell them from
  // a member that is really empty.
  EXPECT_EQ(rx::json_string(body, "rate"), "");
  EXPECT_EQ(rx::json_string(body, "absent"), "");
  EXPECT_EQ(rx::json_string(Json(nullptr), "text"), "");
}

TEST(Trace, FirstCharsKeepsWholeCharacters) {
  EXPECT_EQ(rx::first_chars("abcdef", 3), "abc");
  EXPECT_EQ(rx::first_chars("ab", 200), "ab");
  // The limit counts characters and not bytes: these two letters take four bytes in UTF-8, and a
  // cut after two bytes would return only the first.
  EXPECT_EQ(rx::first_chars("äöü", 2), "äö");
  EXPECT_EQ(rx::first_chars("東京x", 2), "東京");
  EXPECT_EQ(rx::first_chars("abc", 0), "");
}

TEST(Escaped, AsNamesAreWithoutTheQuotes) {
  // The bytes C2 9B are the UTF-8 form of one control character, U+009B, so they give one escape
  // and not two. The length of 5 keeps the zero byte and the character after it in the string.
  const std::vector<std::pair<std::string, std::string>> cases{
      {kForgery, kForgeryShown},
      {"plain: text", "plain: text"},
      {"back\\slash", R"(back\\slash)"},
      {std::string("nul\0!", 5), R"(nul\0!)"},
      {"del\x7f c1\xc2\x9b zw\u200b", R"(del\u{7f} c1\u{9b} zw\u{200b})"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(rx::escaped(text), shown);
}
