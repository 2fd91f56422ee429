// What a server's announcements may cost the client's model of it: sizes that would wrap around,
// nesting, profile lists and band lists without end, rates no SDR has.
#include "corvid/openwebrx/server.hpp"
#include "corvid/openwebrx/waterfall.hpp"
#include "corvid/util/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace corvid::openwebrx;
using corvid::receiver::SharedStatus;
using corvid::util::Json;

std::expected<bool, std::string> apply(Server& server, SharedStatus& status, const Json& message) {
  return apply_json(server, message, status, {});
}

Json config(const Json& value) { return Json{{"type", "config"}, {"value", value}}; }

// Line sizes that wrap around in 64 bits (to 0, which a division by it trapped on) or come close:
// the payload is taken whole, as for an unknown size.
TEST(WaterfallBounds, AbsurdLineSizesTakeThePayloadWhole) {
  const std::string raw(16, '\0');          // four f32 zeros
  const std::string adpcm(8, '\x11');       // 16 samples
  for (const uint64_t fft_size : {uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0} - 10, ~uint64_t{0} - 9,
                                  ~uint64_t{0}, (uint64_t{1} << 24) + 1}) {
    SCOPED_TRACE(fft_size);
    EXPECT_EQ(decode_waterfall_payload(raw, fft_size, false).size(), 4u);
    EXPECT_EQ(decode_waterfall_payload(adpcm, fft_size, true).size(), 6u);
  }
}

TEST(ServerBounds, SampleRatesAndCentresNoSdrHas) {
  struct Case {
    Json value;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases{
      {{{"center_freq", 7100000}, {"samp_rate", -300000}},
       "OpenWebRX: the server announced a sample rate of -300000 Hz, outside 1000 to 1000000000 Hz"},
      {{{"center_freq", 7100000}, {"samp_rate", 1.79e308}},
       "OpenWebRX: the server announced a sample rate of 1.79e+308 Hz, outside 1000 to 1000000000 Hz"},
      {{{"samp_rate", 999.5}}, "OpenWebRX: the server announced a sample rate of 999.5 Hz, outside 1000 to 1000000000 Hz"},
      {{{"samp_rate", 1000000001}},
       "OpenWebRX: the server announced a sample rate of 1000000001 Hz, outside 1000 to 1000000000 Hz"},
      {{{"center_freq", -1}, {"samp_rate", 2400000}},
       "OpenWebRX: the server announced a centre frequency of -1 Hz, outside 0 to 1000000000000 Hz"},
      {{{"center_freq", 18446744073709551615u}},
       "OpenWebRX: the server announced a centre frequency of 18446744073709551615 Hz, outside 0 to 1000000000000 Hz"},
      {{{"center_freq", 7100000}, {"samp_rate", 0}}, ""},  // not known yet
      {{{"center_freq", 10489500000.0}, {"samp_rate", 1000}}, ""},
      {{{"center_freq", 0}, {"samp_rate", 1000000000}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Server server;
    SharedStatus status;
    ASSERT_TRUE(apply(server, status, config({{"center_freq", 14100000}, {"samp_rate", 2400000}})));
    const auto applied = apply(server, status, config(c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(applied);
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    // Refused whole: the model keeps the band it had.
    EXPECT_EQ(server.band_khz(), (RangeKhz{12900.0, 15300.0}));
  }
}

TEST(ServerBounds, ProfileListsAreCutAndKeepTheirRanges) {
  Server server;
  SharedStatus status;
  Json list = Json::array();
  for (int i = 0; i < 100000; ++i) list.push_back({{"id", fmt::format("s|{}", i)}, {"name", fmt::format("p{}", i)}});
  ASSERT_TRUE(apply(server, status, {{"type", "profiles"}, {"value", list}}));
  ASSERT_EQ(server.profiles.size(), 1000u);
  EXPECT_EQ(server.profiles.back().id, "s|999");
  // The band of the active profile is learnt, and kept when the list comes again.
  ASSERT_TRUE(apply(server, status,
                    config({{"center_freq", 7100000}, {"samp_rate", 2400000}, {"sdr_id", "s"}, {"profile_id", "500"}})));
  ASSERT_TRUE(apply(server, status, {{"type", "profiles"}, {"value", list}}));
  ASSERT_EQ(server.profiles.size(), 1000u);
  EXPECT_EQ(server.profiles[500].range, (RangeKhz{5900.0, 8300.0}));
  EXPECT_FALSE(server.profiles[499].range);
}

TEST(ServerBounds, SeenBandsAreBounded) {
  Server server;
  SharedStatus status;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(apply(server, status, config({{"center_freq", 1e6 + 1e4 * i}, {"samp_rate", 2400000}})));
  }
  ASSERT_EQ(server.seen_ranges.size(), 64u);
  // The newest are kept.
  EXPECT_EQ(server.seen_ranges.back(), server.band_khz());
  EXPECT_DOUBLE_EQ(server.seen_ranges.front().first, (1e6 + 1e4 * 936 - 1.2e6) / 1000.0);
  std::lock_guard lock(status.mutex);
  EXPECT_EQ(status.status.ranges_khz.size(), 64u);
}

TEST(ServerMessages, TooDeepOrNoJsonGivesNothing) {
  EXPECT_EQ(parse_message(R"({"type":"smeter","value":1})", "x"), (Json{{"type", "smeter"}, {"value", 1}}));
  EXPECT_FALSE(parse_message("CLIENT DE SERVER server=openwebrx version=1.2", "x"));
  EXPECT_FALSE(parse_message(std::string(65, '[') + std::string(65, ']'), "x"));
  EXPECT_FALSE(parse_message(std::string(4u << 20, '['), "x"));
  EXPECT_TRUE(parse_message(std::string(64, '[') + std::string(64, ']'), "x"));
}

}  // namespace
