// The PSK Reporter uploader against collectors on loopback that read IPFIX the way the network
// does; time runs on a manual clock, so the pacing rules are checked without waiting.
#include "corvid/station/output.hpp"
#include "tests/ipfix_reader.hpp"
#include "tests/loopback_servers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace corvid::station {
namespace {

using testing::IpfixCollector;
using testing::IpfixMessage;
using testing::be;

constexpr double kStart = 1'700'000'000.0;
constexpr uint32_t kSenderCall = 0x8001, kReceiverCall = 0x8002, kSenderLocator = 0x8003,
                   kReceiverLocator = 0x8004, kFrequency = 0x8005, kSnr = 0x8006, kSoftware = 0x8008,
                   kAntenna = 0x8009, kMode = 0x800a, kSource = 0x800b, kFlowStart = 150;

StationConfig station_config(const std::string& output_table, const std::string& station_extra = "") {
  const std::string text = "[station]\ncall = \"K1RX\"\ngrid = \"FN42ab\"\n" + station_extra +
                           "[[receiver]]\nname = \"west\"\nkiwisdr = \"127.0.0.1:1\"\nfreq_khz = 14074\ngrid = \"EN37\"\n"
                           "[[receiver]]\nname = \"home\"\nkiwisdr = \"127.0.0.1:2\"\nfreq_khz = 7074\n"
                           "[[output]]\n" + output_table;
  auto config = parse_config(text, "test.toml");
  EXPECT_TRUE(config) << config.error();
  return config.value_or(StationConfig{});
}

Record spot(std::string receiver, std::string text, double rf_hz, std::string band = "20m", std::string mode = "FT8") {
  Record r;
  r.time = kStart - 15;
  r.receiver = std::move(receiver);
  r.kind = Kind::decode;
  r.mode = std::move(mode);
  r.band = std::move(band);
  r.text = std::move(text);
  r.snr = -12.4f;
  r.rf_hz = rf_hz;
  const Sender s = message_sender(r.mode, r.text);
  r.call = s.call;
  r.grid = s.grid;
  return r;
}

std::string string_of(const testing::IpfixRecord& r, uint32_t field) {
  const auto found = r.find(field);
  return found == r.end() ? "<absent>" : found->second;
}

struct Collected {
  std::vector<IpfixMessage> messages;
  std::set<uint16_t> ports;
  std::vector<std::size_t> sizes;
};

Collected collect(testing::UdpCatcher& catcher, IpfixCollector& collector, int wait_ms = 200) {
  Collected out;
  while (auto got = catcher.receive(wait_ms)) {
    std::string error;
    auto m = collector.read(got->first, error);
    EXPECT_TRUE(m) << error;
    if (!m) continue;
    out.messages.push_back(*m);
    out.ports.insert(got->second);
    out.sizes.push_back(got->first.size());
    wait_ms = 50;
  }
  return out;
}

std::vector<testing::IpfixRecord> spots_of(const IpfixMessage& m) {
  std::vector<testing::IpfixRecord> out;
  for (const auto& [tid, r] : m.records) {
    if (r.contains(kSenderCall)) out.push_back(r);
  }
  return out;
}

class PskReporterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Output> make(const std::string& extra = "") {
    config_ = station_config("type = \"pskreporter\"\nhost = \"127.0.0.1\"\nport = " +
                             std::to_string(catcher_.port()) + "\n" + extra);
    auto made = make_output(config_.outputs[0], config_, clock_);
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  void advance(double s, Output& out) {
    clock_->advance_seconds(s);
    out.idle();
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>(kStart);
  testing::UdpCatcher catcher_;
  IpfixCollector collector_;
  StationConfig config_;
};

TEST_F(PskReporterTest, FirstReportAfterAnIntervalCarriesTemplatesReceiverAndSpots) {
  auto out = make("antenna = \"dipole\"");
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 14'075'000.4)));
  ASSERT_TRUE(out->write(spot("home", "K1ABC W9XYZ EN37", 7'075'100.0, "40m")));
  ASSERT_TRUE(out->write(spot("home", "W9XYZ <PJ4/K1ABC> RR73", 7'075'200.0, "40m")));  // hashed: left out
  Record text = spot("home", "CQ TEST", 7'040'000.0, "40m", "CW");
  text.kind = Kind::text;
  ASSERT_TRUE(out->write(text));

  advance(299, *out);
  EXPECT_TRUE(collect(catcher_, collector_, 100).messages.empty()) << "nothing before the interval";
  advance(32, *out);  // the interval plus at most a tenth of it
  const Collected got = collect(catcher_, collector_);
  ASSERT_EQ(got.messages.size(), 2u) << "one report per receiver locator";
  EXPECT_EQ(got.ports.size(), 1u);
  std::map<std::string, testing::IpfixRecord> by_receiver_locator;
  for (const IpfixMessage& m : got.messages) {
    EXPECT_EQ(m.version, 10);
    EXPECT_TRUE(m.had_templates);
    EXPECT_NEAR(m.export_time, kStart + 331, 1);
    EXPECT_EQ(m.domain, got.messages[0].domain);
    const auto rx = std::ranges::find_if(m.records, [](const auto& r) { return r.second.contains(kReceiverCall); });
    ASSERT_NE(rx, m.records.end());
    EXPECT_EQ(string_of(rx->second, kReceiverCall), "K1RX");
    EXPECT_TRUE(string_of(rx->second, kSoftware).starts_with("corvid "));
    EXPECT_EQ(string_of(rx->second, kAntenna), "dipole");
    const auto spots = spots_of(m);
    ASSERT_EQ(spots.size(), 1u);
    by_receiver_locator[string_of(rx->second, kReceiverLocator)] = spots[0];
  }
  ASSERT_TRUE(by_receiver_locator.contains("EN37")) << "the receiver's own grid";
  ASSERT_TRUE(by_receiver_locator.contains("FN42ab")) << "the station's grid for a receiver without one";
  const auto& west = by_receiver_locator["EN37"];
  EXPECT_EQ(string_of(west, kSenderCall), "K1ABC");
  EXPECT_EQ(string_of(west, kSenderLocator), "FN42");
  EXPECT_EQ(be(string_of(west, kFrequency), 0, 4), 14'075'000u);
  EXPECT_EQ(static_cast<int8_t>(string_of(west, kSnr)[0]), -12);
  EXPECT_EQ(string_of(west, kMode), "FT8");
  EXPECT_EQ(string_of(west, kSource), std::string(1, '\x01'));
  EXPECT_EQ(be(string_of(west, kFlowStart), 0, 4), static_cast<uint32_t>(kStart - 15));
  EXPECT_EQ(string_of(by_receiver_locator["FN42ab"], kSenderCall), "W9XYZ");
}

TEST_F(PskReporterTest, EachCallOncePerIntervalBandAndMode) {
  auto out = make();
  advance(331, *out);  // past the first report time, with nothing to report
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 14'075'000)));
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 14'075'010)));             // repeat: dropped
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 7'075'000, "40m")));        // other band
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 14'080'000, "20m", "FT4")));  // other mode
  advance(299, *out);
  EXPECT_TRUE(collect(catcher_, collector_, 100).messages.empty()) << "at most one report per interval";
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 14'075'000)));  // still inside its interval
  advance(2, *out);
  Collected got = collect(catcher_, collector_);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(spots_of(got.messages[0]).size(), 3u);

  advance(301, *out);  // a new interval: the call may be reported again
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 14'075'000)));
  advance(301, *out);
  got = collect(catcher_, collector_);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(spots_of(got.messages[0]).size(), 1u);
}

TEST_F(PskReporterTest, TemplatesInTheFirstThreeReportsThenHourlyAndSequenceCountsRecords) {
  auto out = make();
  std::vector<IpfixMessage> reports;
  std::set<uint16_t> ports;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(out->write(spot("west", fmt::format("CQ K{}ABC FN42", i), 14'075'000)));
    advance(i == 0 ? 331 : 300, *out);
    Collected got = collect(catcher_, collector_);
    ASSERT_EQ(got.messages.size(), 1u) << "report " << i;
    reports.push_back(got.messages[0]);
    ports.insert(got.ports.begin(), got.ports.end());
  }
  EXPECT_EQ(ports.size(), 1u) << "one source port for the run";
  uint32_t records = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].sequence, records) << i;
    records += static_cast<uint32_t>(reports[i].records.size());
    // Reports 0-2 carry templates, then an hour (12 intervals) after the third: report 14.
    EXPECT_EQ(reports[i].had_templates, i < 3 || i == 14) << i;
    EXPECT_EQ(reports[i].domain, reports[0].domain);
  }
}

TEST_F(PskReporterTest, AFullReportIsSplitUnder1400BytesAndEverySpotArrivesOnce) {
  auto out = make();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(out->write(spot("west", fmt::format("CQ W{}X{:03} EN37", i % 10, i), 14'074'000.0 + i)));
  }
  advance(331, *out);
  const Collected got = collect(catcher_, collector_);
  ASSERT_GT(got.messages.size(), 1u);
  std::multiset<std::string> calls;
  for (std::size_t i = 0; i < got.messages.size(); ++i) {
    EXPECT_LE(got.sizes[i], 1400u);
    for (const auto& s : spots_of(got.messages[i])) calls.insert(string_of(s, kSenderCall));
  }
  EXPECT_EQ(calls.size(), 300u);
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()).size(), 300u);
}

TEST(PskReporterConfig, RefusesWhatBreaksTheRules) {
  struct Case {
    std::string table;
    std::string station_extra;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"type = \"pskreporter\"\ninterval_s = 10\n", "", "output[1].interval_s (line"},
      {"type = \"pskreporter\"\nhost = \"127.0.0.1\"\ninterval_s = 10\n", "", ""},
      {"type = \"pskreporter\"\nhost = \"::1\"\ninterval_s = 5\n", "", ""},
      {"type = \"pskreporter\"\ntransport = \"sctp\"\n", "", "output[1].transport"},
      {"type = \"pskreporter\"\nport = 0\n", "", "output[1].port"},
      {"type = \"pskreporter\"\nhots = \"x\"\n", "", "output[1].hots (line"},
      {"type = \"pskreporter\"\ntransport = \"tcp\"\n", "", ""},
  };
  for (const Case& c : cases) {
    const StationConfig config = station_config(c.table, c.station_extra);
    auto made = make_output(config.outputs[0], config, util::system_clock());
    if (c.error.empty()) {
      EXPECT_TRUE(made) << c.table << made.error();
    } else {
      ASSERT_FALSE(made) << c.table;
      EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
    }
  }
  auto no_call = parse_config("[[receiver]]\nname = \"a\"\nkiwisdr = \"h\"\nfreq_khz = 14074\ngrid = \"FN42\"\n"
                              "[[output]]\ntype = \"pskreporter\"\n", "t.toml");
  ASSERT_TRUE(no_call);
  EXPECT_FALSE(make_output(no_call->outputs[0], *no_call, util::system_clock())) << "N0CALL is not reported";
  auto no_grid = parse_config("[station]\ncall = \"K1RX\"\n[[receiver]]\nname = \"a\"\nkiwisdr = \"h\"\nfreq_khz = 14074\n"
                              "[[output]]\ntype = \"pskreporter\"\n", "t.toml");
  ASSERT_TRUE(no_grid);
  auto refused = make_output(no_grid->outputs[0], *no_grid, util::system_clock());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("grid"), std::string::npos);
}

}  // namespace
}  // namespace corvid::station
