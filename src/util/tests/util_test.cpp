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
