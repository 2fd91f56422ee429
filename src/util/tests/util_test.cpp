/*
 * Checks the behaviour that callers of the util helpers rely on: JSON text, logging, clocks, text
 * conversion and the channel. The tests are mostly tables of inputs and expected results run
 * through one loop, with boundary values placed on both sides of each limit. Two parts start
 * threads and join them before their final checks. The logger and system clock tests work on
 * process-wide objects, while the others build what they need locally.
 */
#include "corvid/util/clock.hpp"
#include "corvid/util/json.hpp"
#include "corvid/util/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvid::util {
namespace {

// The float becomes its shortest decimal first and then the double nearest to that decimal, so the
// printed text has no digits left over from widening. The last row shows that the JSON writer pads
// an exponent to two digits.
TEST(JsonF32, PrintsShortestFloatDecimal) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.1f, "0.1"}, {-127.0f, "-127.0"}, {12.5f, "12.5"},
                        {3.3f, "3.3"}, {0.0f, "0.0"},       {1e-7f, "1e-07"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(json_f32(c.value)), c.text) << c.value;
  }
}

TEST(JsonF32, NonFiniteBecomesNull) {
  EXPECT_EQ(to_text(json_f32(std::numeric_limits<float>::quiet_NaN())), "null");
  EXPECT_EQ(to_text(json_f32(std::numeric_limits<float>::infinity())), "null");
}

TEST(ToText, SortsKeysAndReplacesInvalidUtf8) {
  // The literal is split after \xff because a hex escape swallows every hex digit that follows,
  // and the "b" would become part of it.
  Json body = {{"zeta", 1}, {"alpha", "a\xff" "b"}, {"mid", nullptr}};
  EXPECT_EQ(to_text(body), "{\"alpha\":\"a\xEF\xBF\xBD" "b\",\"mid\":null,\"zeta\":1}");
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  // Builds balanced arrays, so nested(3) is "[[[]]]" and the argument equals the depth that is
  // measured.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    std::optional<JsonFault> fault;  // absent: parsed
  };
  // An enclosing object counts as a level: 63 arrays inside it make 64 and parse, 64 make 65 and
  // are refused. Brackets inside strings add nothing, even after an escaped quote, and the escaped
  // backslash in that row must not hide the quote that ends the string.
  const std::vector<Case> cases{
      {nested(64), {}},
      {nested(65), JsonFault::TooDeep},
      {R"({"a":)" + nested(63) + "}", {}},
      {R"({"a":)" + nested(64) + "}", JsonFault::TooDeep},
      {std::string(4u << 20, '['), JsonFault::TooDeep},  // found after 65 bytes, before any parsing
      {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", {}},
      {R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\\"])", {}},
      // Closing more than was opened does not give room for more depth.
      {"]]]]" + nested(65), JsonFault::TooDeep},
      {"[1,", JsonFault::Malformed},
      {"", JsonFault::Malformed},
      {"CLIENT DE SERVER", JsonFault::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto parsed = parse_json(c.text);
    // The assertion has to come first, since reading error() from a result that holds a value is
    // undefined.
    if (c.fault) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.fault);
    } else {
      EXPECT_TRUE(parsed);
    }
  }
  // An explicit limit replaces the default of 64 and is inclusive: three levels pass at 3, four do
  // not.
  EXPECT_TRUE(parse_json(nested(3), 3));
  EXPECT_FALSE(parse_json(nested(4), 3));
}

// The first call stores the logger and the second finds it in the library's own map, so both
// return the same object. The check for no sinks holds only while nothing else in the process has
// added one to this target.
TEST(Logger, IsSilentSharedAndRegistered) {
  auto a = logger(kLogReceiver);
  auto b = logger(kLogReceiver);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->sinks().empty());
  EXPECT_EQ(spdlog::get(std::string(kLogReceiver)), a);
  a->warn("not shown anywhere");
}

TEST(Clock, SystemClockReadsNowAndNeverRunsBack) {
  const auto clock = system_clock();
  EXPECT_EQ(clock, system_clock());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const double wall = std::chrono::duration<double>(since_epoch).count();
  // The two wall times are read one after the other, so the tolerance leaves room for a delay
  // between them.
  EXPECT_NEAR(clock->unix_seconds(), wall, 5.0);
  const auto a = clock->now();
  EXPECT_GE(clock->now(), a);
}

// The starting fraction .25 is exact in binary, so the expected wall times can be written as plain
// sums: .25 plus 1.5 s gives 1.75.
TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1765800000.25);
  const auto start = clock.now();
  EXPECT_EQ(clock.now(), start);
  EXPECT_DOUBLE_EQ(clock.unix_seconds(), 1765800000.25);

  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1500));
  EXPECT_DOUBLE_EQ(clock.unix_seconds(), 1765800001.75);
  // Ten steps of 0.1 s must add exactly 1000 ms to the 1500 already there. The exact comparison
  // below would fail if each step lost even one nanosecond.
  for (int i = 0; i < 10; ++i) clock.advance_seconds(0.1);  // no drift from repeated steps
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2500));
  EXPECT_DOUBLE_EQ(clock.unix_seconds(), 1765800002.75);

  // A stepped wall clock leaves the monotonic time alone; a negative step moves nothing.
  clock.set_unix_seconds(100.0);
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2500));
  EXPECT_DOUBLE_EQ(clock.unix_seconds(), 100.0);
  clock.advance(std::chrono::seconds(-5));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2500));
  clock.set_unix_seconds(-3.0);
  EXPECT_EQ(clock.unix_seconds(), 0.0) << "before the epoch reads as 0";

  // Readers on another thread see a consistent, never decreasing time while it moves.
  ManualClock shared(0.0);
  // The reader holds the clock by reference and must be joined before the clock goes out of scope.
  // A failed ASSERT inside it leaves only the lambda, not the test.
  std::thread reader([&] {
    auto last = shared.now();
    for (int i = 0; i < 10000; ++i) {
      const auto t = shared.now();
      ASSERT_GE(t, last);
      last = t;
    }
  });
  for (int i = 0; i < 10000; ++i) shared.advance(std::chrono::microseconds(1));
  reader.join();
  // The monotonic time starts at zero, so 10000 steps of 1 µs end at exactly 10 ms.
  EXPECT_EQ(shared.now().time_since_epoch(), std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace corvid::util

#include "corvid/util/text.hpp"

namespace corvid::util {
namespace {

// The number of replacements shows how far each failure reaches. E2 82 is a good start cut short
// and gives one, while in ED A0 80 the second byte is already refused, so each of the three bytes
// fails separately.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidPrefix) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const std::string_view r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong: both bytes invalid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x93\xBB", "\xF0\x9F\x93\xBB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
  // A continuation byte without a lead byte is invalid by itself.
  EXPECT_EQ(utf8_lossy(std::string_view("\x80", 1)), r);
}

TEST(Utf8Lossy, CodePointsAndBackOnePerByteLength) {
  // One, two, three and four bytes, and an invalid pair that reads as two replacements.
  const std::string text = "a\xD0\xB6\xE2\x82\xAC\xF0\x9F\x93\xBB\xC0\xAF";
  const std::u32string points = utf8_code_points(text);
  EXPECT_EQ(points, (std::u32string{U'a', U'\u0436', U'\u20AC', U'\U0001F4FB', U'\uFFFD', U'\uFFFD'}));
  std::string back;
  for (char32_t c : points) append_utf8(back, c);
  // The comparison is with the repaired text, since the two invalid bytes have become two encoded
  // U+FFFD and the original bytes cannot come back.
  EXPECT_EQ(back, utf8_lossy(text));
}

TEST(Text, TrimAndSplitOnAsciiWhiteSpace) {
  EXPECT_EQ(trim(" \t badp=0 \r\n"), "badp=0");
  EXPECT_EQ(trim("   "), "");
  const auto pieces = split_whitespace("  a=1\t\tb=2 \n c ");
  // Stops the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a=1");
  EXPECT_EQ(pieces[1], "b=2");
  EXPECT_EQ(pieces[2], "c");
  EXPECT_TRUE(split_whitespace(" \n").empty());
}

TEST(Text, StrictDecimalIntegers) {
  struct Case {
    const char* text;
    // An empty optional means that this parser must refuse the text, which differs from an
    // expected 0.
    std::optional<uint64_t> as_unsigned;
    std::optional<int64_t> as_signed;
  };
  // The long rows sit on each side of the 64-bit limits. 9223372036854775808 fits only the
  // unsigned form, yet with a minus sign it is the smallest signed value.
  const Case cases[] = {
      {"0", 0, 0},
      {"+42", 42, 42},
      {"-42", {}, -42},
      {"-0", {}, 0},
      {"9223372036854775807", 9223372036854775807u, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 9223372036854775808u, {}},
      {"-9223372036854775808", {}, std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", {}, {}},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), {}},
      {"18446744073709551616", {}, {}},
      {"", {}, {}},
      {"+", {}, {}},
      {"+-1", {}, {}},
      {" 1", {}, {}},
      {"1 ", {}, {}},
      {"1e3", {}, {}},
      {"0x10", {}, {}},
      {"7,074", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text), c.as_unsigned);
    EXPECT_EQ(parse_signed(c.text), c.as_signed);
  }
}

TEST(Text, HexBothWaysAndRefusals) {
  const std::vector<uint8_t> bytes{0x00, 0x0f, 0x7e, 0xc0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000f7ec0ff");
  EXPECT_EQ(to_hex(std::string_view("\x82\xa0", 2)), "82a0");
  EXPECT_EQ(from_hex("000F7Ec0ff"), bytes);
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
  // "0", "abc" and " 00" fail on their odd length, "0g" and "0x" on a character that is no digit.
  for (const char* bad : {"0", "abc", "0g", " 00", "0x"}) EXPECT_FALSE(from_hex(bad).has_value()) << bad;
}

}  // namespace
}  // namespace corvid::util

#include "corvid/util/channel.hpp"

#include <thread>
#include <vector>

namespace corvid::util {
namespace {

TEST(Channel, DeliversInOrderFromSeveralSendersAcrossThreads) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the sender. A value carries its origin: 2005 is from thread 2 at
    // position 5, which the division and remainder below take apart.
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(t * 1000 + i));
    });
  }
  // Every send is finished before draining starts, so Empty means that all values were taken and
  // not that more are coming.
  for (auto& th : threads) th.join();
  std::vector<int> last(4, -1);
  int count = 0;
  for (;;) {
    auto got = rx.try_recv();
    // The loop ends on Empty and not on Disconnected because the original tx is still alive in
    // this scope.
    if (std::holds_alternative<Empty>(got)) break;
    const int v = std::get<int>(got);
    EXPECT_GT(v % 1000, last[v / 1000]);  // each sender's values keep their order
    last[v / 1000] = v % 1000;
    ++count;
  }
  EXPECT_EQ(count, 4000);
}

TEST(Channel, EachEndSeesTheOtherGo) {
  auto [tx, rx] = channel<std::string>();
  {
    // The copy raises the sender count to two and its end brings it back to one. Its queued value
    // outlives it, and the drained channel then reads Empty because tx remains.
    auto second = tx;
    second.send("queued");
  }
  EXPECT_TRUE(std::holds_alternative<std::string>(rx.try_recv()));
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
  tx.send("last");
  { auto gone = std::move(tx); }
  // Moving tx into a local that ends at once drops the last sender, so tx must not be used after
  // that.
  EXPECT_EQ(std::get<std::string>(rx.try_recv()), "last");  // queued values come first
  EXPECT_TRUE(std::holds_alternative<Disconnected>(rx.try_recv()));

  auto [tx2, rx2] = channel<int>();
  { auto gone = std::move(rx2); }
  // The moved-to receiver has been destroyed, which marks the channel as closed, so the send
  // reports failure.
  EXPECT_FALSE(tx2.send(1));
}

}  // namespace
}  // namespace corvid::util
