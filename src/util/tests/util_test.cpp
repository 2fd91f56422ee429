#include "corvid/util/json.hpp"
#include "corvid/util/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <limits>

namespace corvid::util {
namespace {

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
  Json body = {{"zeta", 1}, {"alpha", "a\xff" "b"}, {"mid", nullptr}};
  EXPECT_EQ(to_text(body), "{\"alpha\":\"a\xEF\xBF\xBD" "b\",\"mid\":null,\"zeta\":1}");
}

TEST(Logger, IsSilentSharedAndRegistered) {
  auto a = logger(kLogReceiver);
  auto b = logger(kLogReceiver);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->sinks().empty());
  EXPECT_EQ(spdlog::get(std::string(kLogReceiver)), a);
  a->warn("not shown anywhere");
}

}  // namespace
}  // namespace corvid::util

#include "corvid/util/text.hpp"

namespace corvid::util {
namespace {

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
  EXPECT_EQ(utf8_lossy(std::string_view("\x80", 1)), r);
}

TEST(Text, TrimAndSplitOnAsciiWhiteSpace) {
  EXPECT_EQ(trim(" \t badp=0 \r\n"), "badp=0");
  EXPECT_EQ(trim("   "), "");
  const auto pieces = split_whitespace("  a=1\t\tb=2 \n c ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a=1");
  EXPECT_EQ(pieces[1], "b=2");
  EXPECT_EQ(pieces[2], "c");
  EXPECT_TRUE(split_whitespace(" \n").empty());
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
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(t * 1000 + i));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> last(4, -1);
  int count = 0;
  for (;;) {
    auto got = rx.try_recv();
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
    auto second = tx;
    second.send("queued");
  }
  EXPECT_TRUE(std::holds_alternative<std::string>(rx.try_recv()));
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
  tx.send("last");
  { auto gone = std::move(tx); }
  EXPECT_EQ(std::get<std::string>(rx.try_recv()), "last");  // queued values come first
  EXPECT_TRUE(std::holds_alternative<Disconnected>(rx.try_recv()));

  auto [tx2, rx2] = channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

}  // namespace
}  // namespace corvid::util
