// The WSPRnet uploader against a form server on loopback that fails the first requests; time
// runs on a manual clock, the requests are real.
#include "corvid/station/output.hpp"
#include "tests/loopback_servers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace corvid::station {
namespace {

using testing::Form;

constexpr double kSlot = 1'700'000'040.0;  // an even minute: 2023-11-14 22:14 UTC

// Each spot carries the same slot time and dial frequency, so tests tell spots apart by their text
// and radio frequency.
Record wspr_spot(std::string text, double rf_hz, float snr = -21.0f) {
  Record r;
  r.time = kSlot;
  r.receiver = "west";
  r.kind = Kind::decode;
  r.mode = "WSPR";
  r.band = "20m";
  r.dial_khz = 14095.6;
  r.text = std::move(text);
  r.snr = snr;
  r.dt = 0.3f;
  r.rf_hz = rf_hz;
  return r;
}

// Gives each test its own spool folder and a clock that starts 125 s after kSlot, just after that
// two-minute slot has ended.
class WsprnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("wsprnet-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Removes what an aborted earlier run may have left, since held spots in the folder would be
    // sent by this test.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Goes through the real parser. The output table stands last in the text, so the lines in extra
  // become settings of that output.
  StationConfig config(uint16_t port, const std::string& extra = "") {
    const std::string text = "[station]\ncall = \"W9XYZ\"\ngrid = \"EN37ab\"\nspool = \"" + folder_.string() +
                             "\"\n[[receiver]]\nname = \"west\"\nkiwisdr = \"127.0.0.1:1\"\nfreq_khz = 14095.6\n"
                             "decoders = [\"wspr\"]\n[[output]]\ntype = \"wsprnet\"\nurl = \"http://127.0.0.1:" +
                             std::to_string(port) + "/post/\"\n" + extra;
    auto parsed = parse_config(text, "test.toml");
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(StationConfig{});
  }
  std::unique_ptr<Output> make(const StationConfig& c) {
    auto made = make_output(c.outputs[0], c, clock_);
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  // Ticks the uploader over `seconds` of manual time, a second at a time, as its queue would.
  void run_for(Output& out, double seconds) {
    // The clock moves before each tick, so run_for(out, 3) ticks at 1, 2 and 3 s and not at the
    // current time.
    for (double t = 0; t < seconds; t += 1.0) {
      clock_->advance_seconds(1.0);
      out.idle();
    }
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>(kSlot + 125.0);
  std::filesystem::path folder_;
};

TEST_F(WsprnetTest, EachSpotIsPostedOnceWithTheFieldsWsjtxSends) {
  testing::FormServer server;
  auto out = make(config(server.port()));
  ASSERT_TRUE(out->write(wspr_spot("K1ABC FN42 37 dBm", 14'097'091.4)));
  // The angle brackets mark a call known just by its hash. Skipping it still counts as a
  // successful write, or the queue would see a failure.
  ASSERT_TRUE(out->write(wspr_spot("<PJ4/K1ABC> FK52 30 dBm", 14'097'050.0)));  // hashed: skipped
  out->flush();
  const auto forms = server.forms();
  ASSERT_EQ(forms.size(), 1u);
  // The receiver's frequency is the dial plus 1500 Hz, the middle of the WSPR band: 14.0956 +
  // 0.0015 = 14.0971 MHz. The spot's own frequency is given to the hertz, so 14097091.4 Hz becomes
  // 14.097091. The version is copied from the form, as it is no fixed value, and is checked below
  // for not being empty.
  const Form want = {{"function", "wspr"}, {"date", "231114"},   {"time", "2214"},     {"sig", "-21"},
                     {"dt", "0.3"},        {"drift", "0"},       {"tqrg", "14.097091"}, {"tcall", "K1ABC"},
                     {"tgrid", "FN42"},    {"dbm", "37"},        {"version", forms[0].at("version")},
                     {"rcall", "W9XYZ"},   {"rgrid", "EN37ab"},  {"rqrg", "14.097100"}, {"mode", "2"}};
  EXPECT_EQ(forms[0], want);
  EXPECT_FALSE(forms[0].at("version").empty());
  EXPECT_EQ(server.content_types()[0], "application/x-www-form-urlencoded");
  run_for(*out, 5);
  EXPECT_EQ(server.forms().size(), 1u) << "a taken spot is not sent again";
}

TEST_F(WsprnetTest, FailedRequestsAreRetriedAfterTheBackoffAndEverySpotArrivesOnce) {
  testing::FormServer server(/*fail_first=*/3);
  auto out = make(config(server.port()));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(out->write(wspr_spot(fmt::format("K{}ABC FN42 37 dBm", i), 14'097'000.0 + i)));
  // The first write tried to send at once and failed. The other three spots are held without a
  // request of their own while the back-off runs.
  EXPECT_EQ(server.requests(), 1);
  run_for(*out, 3);
  EXPECT_EQ(server.requests(), 1) << "no retry before the first back-off (5 s less a fifth)";
  run_for(*out, 120);  // the back-off doubles: 5, 10, 20 s, each ±20 %
  ASSERT_EQ(server.forms().size(), 4u);
  // Three failed requests and one for each of the four spots make seven. The waits add up to at
  // most 35 * 1.2 = 42 s, well within the time run.
  EXPECT_EQ(server.requests(), 7);
  std::set<std::string> calls;
  for (const Form& f : server.forms()) calls.insert(f.at("tcall"));
  EXPECT_EQ(calls.size(), 4u);
}

TEST_F(WsprnetTest, SpotsHeldDuringAnOutageAreSentOnceAfterARestart) {
  uint16_t port = 0;
  { port = testing::FormServer().port(); }  // a port nobody listens on any more
  // Both uploaders get this same configuration and so the same spool folder, through which the
  // spots pass from one to the other.
  const StationConfig c = config(port);
  {
    auto out = make(c);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(out->write(wspr_spot(fmt::format("K{}ABC FN42 37 dBm", i), 14'097'000.0 + i)));
    run_for(*out, 30);
    OutputReport report;
    out->add_counts(report);
    EXPECT_EQ(report.spooled, 3u);
    EXPECT_NE(report.last_error.find("127.0.0.1"), std::string::npos) << report.last_error;
  }  // the station stops with the network away
  testing::FormServer server(0, port);
  auto out = make(c);
  // A single tick sends all three spots: the new uploader starts without the back-off of the old
  // one. The further 10 s show that sent spots have left the spool.
  out->idle();
  ASSERT_EQ(server.forms().size(), 3u);
  run_for(*out, 10);
  EXPECT_EQ(server.forms().size(), 3u);
  OutputReport report;
  out->add_counts(report);
  EXPECT_EQ(report.spooled, 0u);
}

TEST_F(WsprnetTest, ASlotHeardThroughWithoutSpotsIsReportedAsWsprstat) {
  testing::FormServer server;
  // The clock goes back so that the receiver is known to have been receiving since before the slot
  // began; a slot heard in part could not be called quiet.
  clock_->set_unix_seconds(kSlot - 300.0);
  auto out = make(config(server.port()));
  Record state;
  state.kind = Kind::state;
  state.receiver = "west";
  state.text = "receiving";
  state.time = kSlot - 300.0;
  ASSERT_TRUE(out->write(state));
  ASSERT_TRUE(out->write(wspr_spot("K1ABC FN42 37 dBm", 14'097'091.0)));  // the slot at kSlot has a spot
  // The quiet slot ended at kSlot + 240, which is 95 s ago. The slot that began then is still
  // running and must not be reported yet.
  clock_->set_unix_seconds(kSlot + 2 * 120.0 + 95.0);                          // kSlot + 120 is quiet
  out->idle();
  const auto forms = server.forms();
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].at("function"), "wspr");
  EXPECT_EQ(forms[1].at("function"), "wsprstat");
  EXPECT_EQ(forms[1].at("rqrg"), "14.097100");
  EXPECT_EQ(forms[1].at("rcall"), "W9XYZ");
  EXPECT_EQ(forms[1].at("mode"), "2");
  EXPECT_EQ(forms[1].at("tpct"), "0");
}

TEST_F(WsprnetTest, DryRunWritesTheFormsAndSendsNothing) {
  testing::FormServer server;
  const auto path = folder_ / "dry.txt";
  // SetUp has removed the folder, so it is made again here to give the file a place.
  std::filesystem::create_directories(folder_);
  auto out = make(config(server.port(), "dry_run = true\ndry_run_path = \"" + path.string() + "\"\n"));
  ASSERT_TRUE(out->write(wspr_spot("K1ABC FN42 37 dBm", 14'097'091.0)));
  out->flush();
  EXPECT_EQ(server.requests(), 0);
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("function=wspr&date=231114&time=2214&sig=-21"), std::string::npos) << line;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "wsprnet-1")) << "a dry run keeps no spool for a later real run";
}

}  // namespace
}  // namespace corvid::station
