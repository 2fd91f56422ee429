#include "corvid/util/clock.hpp"
#include "corvid/util/json.hpp"
#include "corvid/util/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <thread>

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

TEST(Clock, SystemClockReadsNowAndNeverRunsBack) {
  const auto clock = system_clock();
  EXPECT_EQ(clock, system_clock());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const double wall = std::chrono::duration<double>(since_epoch).count();
  EXPECT_NEAR(clock->unix_seconds(), wall, 5.0);
  const auto a = clock->now();
  EXPECT_GE(clock->now(), a);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1765800000.25);
  const auto start = clock.now();
  EXPECT_EQ(clock.now(), start);
  EXPECT_DOUBLE_EQ(clock.unix_seconds(), 1765800000.25);

  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1500));
  EXPECT_DOUBLE_EQ(clock.unix_seconds(), 1765800001.75);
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
  EXPECT_EQ(shared.now().time_since_epoch(), std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace corvid::util
