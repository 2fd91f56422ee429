// The PSK Reporter uploader against collectors on loopback that read IPFIX the way the network
// does; time runs on a manual clock, so the pacing rules are checked without waiting.
#include "corvid/station/output.hpp"
#include "tests/ipfix_reader.hpp"
#include "tests/loopback_servers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace corvid::station {
namespace {

using testing::IpfixCollector;
using testing::IpfixMessage;
using testing::be;

// Every time in these tests counts from this instant, a whole second, so a spot's time at kStart -
// 15 converts exactly to the 32-bit seconds of the wire format.
constexpr double kStart = 1'700'000'000.0;
// Keys under which the reader files a record's fields. In IPFIX the 0x8000 bit marks an
// enterprise-specific field; 150 is the standard flowStartSeconds and so goes without it.
constexpr uint32_t kSenderCall = 0x8001, kReceiverCall = 0x8002, kSenderLocator = 0x8003,
                   kReceiverLocator = 0x8004, kFrequency = 0x8005, kSnr = 0x8006, kSoftware = 0x8008,
                   kAntenna = 0x8009, kMode = 0x800a, kSource = 0x800b, kFlowStart = 150;

// The order of the pieces matters in TOML: station_extra lands before the first [[receiver]], so
// its keys belong to [station], and output_table comes last, so its keys belong to [[output]].
// Each piece must end its own lines. Only "west" has a grid of its own; "home" has to fall back on
// the station's FN42ab.
StationConfig station_config(const std::string& output_table, const std::string& station_extra = "") {
  const std::string text = "[station]\ncall = \"K1RX\"\ngrid = \"FN42ab\"\n" + station_extra +
                           "[[receiver]]\nname = \"west\"\nkiwisdr = \"127.0.0.1:1\"\nfreq_khz = 14074\ngrid = \"EN37\"\n"
                           "[[receiver]]\nname = \"home\"\nkiwisdr = \"127.0.0.1:2\"\nfreq_khz = 7074\n"
                           "[[output]]\n" + output_table;
  auto config = parse_config(text, "test.toml");
  EXPECT_TRUE(config) << config.error();
  return config.value_or(StationConfig{});
}

// A decode heard 15 s before kStart. Call and grid are taken from the text through message_sender,
// so the wording of the message decides who is reported, and a test that needs another call must
// overwrite r.call.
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

// The marker keeps a field that was not sent apart from one sent with an empty value, and shows up
// readably in a failed comparison.
std::string string_of(const testing::IpfixRecord& r, uint32_t field) {
  const auto found = r.find(field);
  return found == r.end() ? "<absent>" : found->second;
}

struct Collected {
  std::vector<IpfixMessage> messages;
  std::set<uint16_t> ports;
  std::vector<std::size_t> sizes;
};

// Gathers one burst: it waits up to wait_ms for the first datagram, then 50 ms for each further
// one, and stops at the first silence. A datagram that cannot be read fails the test but does not
// end the loop. The collector comes from the caller because templates learned in one call are
// needed to read later messages that carry none.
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

// A message mixes receiver and spot records, so spots are recognised by their sender call and not
// by template id.
std::vector<testing::IpfixRecord> spots_of(const IpfixMessage& m) {
  std::vector<testing::IpfixRecord> out;
  for (const auto& [tid, r] : m.records) {
    if (r.contains(kSenderCall)) out.push_back(r);
  }
  return out;
}

class PskReporterTest : public ::testing::Test {
 protected:
  // Points the uploader at the catcher's port; extra adds more keys to the same [[output]] table.
  std::unique_ptr<Output> make(const std::string& extra = "") {
    config_ = station_config("type = \"pskreporter\"\nhost = \"127.0.0.1\"\nport = " +
                             std::to_string(catcher_.port()) + "\n" + extra);
    auto made = make_output(config_.outputs[0], config_, clock_);
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  // The clock jumps in one step and idle() runs once, so whatever has fallen due must go out in
  // that single call.
  void advance(double s, Output& out) {
    clock_->advance_seconds(s);
    out.idle();
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>(kStart);
  testing::UdpCatcher catcher_;
  // Lives as long as the fixture, so templates from the first reports still decode the ones that
  // come without any.
  IpfixCollector collector_;
  StationConfig config_;
};

// Four records go in and two spots come out: the hashed call and the free text are accepted by
// write() without an error but never reach a report.
TEST_F(PskReporterTest, FirstReportAfterAnIntervalCarriesTemplatesReceiverAndSpots) {
  auto out = make("antenna = \"dipole\"");
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 14'075'000.4)));
  ASSERT_TRUE(out->write(spot("home", "K1ABC W9XYZ EN37", 7'075'100.0, "40m")));
  ASSERT_TRUE(out->write(spot("home", "W9XYZ <PJ4/K1ABC> RR73", 7'075'200.0, "40m")));  // hashed: left out
  Record text = spot("home", "CQ TEST", 7'040'000.0, "40m", "CW");
  text.kind = Kind::text;
  ASSERT_TRUE(out->write(text));

  // Stops one second short of the 300 s interval. The next step brings the total to 331 s, just
  // past the latest moment allowed, 300 + 30.
  advance(299, *out);
  EXPECT_TRUE(collect(catcher_, collector_, 100).messages.empty()) << "nothing before the interval";
  advance(32, *out);  // the interval plus at most a tenth of it
  const Collected got = collect(catcher_, collector_);
  // The receiver record holds a single locator, so spots from EN37 and FN42ab cannot share a
  // message.
  ASSERT_EQ(got.messages.size(), 2u) << "one report per receiver locator";
  EXPECT_EQ(got.ports.size(), 1u);
  std::map<std::string, testing::IpfixRecord> by_receiver_locator;
  for (const IpfixMessage& m : got.messages) {
    EXPECT_EQ(m.version, 10);
    EXPECT_TRUE(m.had_templates);
    EXPECT_NEAR(m.export_time, kStart + 331, 1);
    EXPECT_EQ(m.domain, got.messages[0].domain);
    // The receiver record is found by its call field, since its place among the records is not
    // fixed here.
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
  // The frequency travels as four big-endian bytes in whole hertz: 14'075'000.4 arrives as
  // 14'075'000.
  EXPECT_EQ(be(string_of(west, kFrequency), 0, 4), 14'075'000u);
  // The SNR is one signed byte, so the cast is needed to get the sign back: -12.4 dB arrives as
  // 0xF4, which is -12.
  EXPECT_EQ(static_cast<int8_t>(string_of(west, kSnr)[0]), -12);
  EXPECT_EQ(string_of(west, kMode), "FT8");
  EXPECT_EQ(string_of(west, kSource), std::string(1, '\x01'));
  // The time the signal was heard, not the time of the report, which is 346 s later.
  EXPECT_EQ(be(string_of(west, kFlowStart), 0, 4), static_cast<uint32_t>(kStart - 15));
  EXPECT_EQ(string_of(by_receiver_locator["FN42ab"], kSenderCall), "W9XYZ");
}

// Times from the start: four spots at 331 s, a fifth at 630 s, the report by 632 s. The last spot
// is written at 933 s, when the call's interval has run out, and is reported by 1234 s.
TEST_F(PskReporterTest, EachCallOncePerIntervalBandAndMode) {
  auto out = make();
  // An empty report time sends nothing but still starts a new interval, so the spots written next
  // have to wait a full 300 s.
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
  // Five writes give three spots: 20m FT8, 40m FT8 and 20m FT4. The repeats at 14'075'010 Hz and
  // at 630 s are dropped, so a small change of frequency does not make a new spot.
  EXPECT_EQ(spots_of(got.messages[0]).size(), 3u);

  advance(301, *out);  // a new interval: the call may be reported again
  ASSERT_TRUE(out->write(spot("west", "CQ K1ABC FN42", 14'075'000)));
  advance(301, *out);
  got = collect(catcher_, collector_);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(spots_of(got.messages[0]).size(), 1u);
}

// Report i leaves at 331 + 300 * i seconds. Report 2, the last of the first three, goes at 931 s
// and report 14 at 4531 s, exactly 3600 s later, which is why the templates return there.
TEST_F(PskReporterTest, TemplatesInTheFirstThreeReportsThenHourlyAndSequenceCountsRecords) {
  auto out = make();
  std::vector<IpfixMessage> reports;
  std::set<uint16_t> ports;
  for (int i = 0; i < 16; ++i) {
    // A new call each time, because a repeated one could be held back as already reported and
    // leave a report empty.
    ASSERT_TRUE(out->write(spot("west", fmt::format("CQ K{}ABC FN42", i), 14'075'000)));
    // Only the first report has the extra delay; after it, exactly 300 s must be enough for the
    // next.
    advance(i == 0 ? 331 : 300, *out);
    Collected got = collect(catcher_, collector_);
    ASSERT_EQ(got.messages.size(), 1u) << "report " << i;
    reports.push_back(got.messages[0]);
    ports.insert(got.ports.begin(), got.ports.end());
  }
  EXPECT_EQ(ports.size(), 1u) << "one source port for the run";
  uint32_t records = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // An IPFIX sequence number counts the data records sent before this message, not the messages.
    // The first is therefore 0, and the sum is updated only after the check. Receiver records
    // count as well as spots.
    EXPECT_EQ(reports[i].sequence, records) << i;
    records += static_cast<uint32_t>(reports[i].records.size());
    // Reports 0-2 carry templates, then an hour (12 intervals) after the third: report 14.
    EXPECT_EQ(reports[i].had_templates, i < 3 || i == 14) << i;
    // Sequence numbers and templates are kept per observation domain, so a changed domain would
    // make a collector start afresh.
    EXPECT_EQ(reports[i].domain, reports[0].domain);
  }
}

TEST_F(PskReporterTest, AFullReportIsSplitUnder1400BytesAndEverySpotArrivesOnce) {
  auto out = make();
  for (int i = 0; i < 300; ++i) {
    // The running number makes all 300 calls different, for example W7X007 and W7X017, so none is
    // dropped as a repeat.
    ASSERT_TRUE(out->write(spot("west", fmt::format("CQ W{}X{:03} EN37", i % 10, i), 14'074'000.0 + i)));
  }
  advance(331, *out);
  const Collected got = collect(catcher_, collector_);
  // With a single message the size limit below would prove nothing about splitting.
  ASSERT_GT(got.messages.size(), 1u);
  std::multiset<std::string> calls;
  for (std::size_t i = 0; i < got.messages.size(); ++i) {
    EXPECT_LE(got.sizes[i], 1400u);
    for (const auto& s : spots_of(got.messages[i])) calls.insert(string_of(s, kSenderCall));
  }
  // The multiset keeps duplicates and the set removes them. Both at 300 means that no spot was
  // lost and none was sent in two messages.
  EXPECT_EQ(calls.size(), 300u);
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()).size(), 300u);
}

// IPFIX over TCP: messages one after another on the stream, each as long as its header says.
class TcpCollector {
 public:
  // Port 0 lets the system choose a free one, read back through port(). A given port lets a
  // collector appear where an output is already configured to connect.
  explicit TcpCollector(uint16_t port = 0)
      : server_([this](int fd, const std::atomic<bool>& stop) { serve(fd, stop); }, port) {}
  uint16_t port() const { return server_.port(); }
  // Returns a copy made under the lock, so a test can poll while serve() goes on adding.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  // TCP keeps no message borders: one read may bring part of a message or several. Bytes pile up
  // in the buffer, whole messages are cut from its front, and the rest waits for the next read.
  void serve(int fd, const std::atomic<bool>& stop) {
    IpfixCollector collector;  // templates belong to the connection
    std::string in;
    while (testing::read_more(fd, in, stop, 60'000)) {
      // The length is in bytes 2 and 3 of the header, so four bytes must be there before it can be
      // read. A 1400-byte message of which 1000 bytes have come stays in the buffer.
      while (in.size() >= 4 && in.size() >= be(in, 2, 2)) {
        const std::size_t length = be(in, 2, 2);
        std::string error;
        const auto m = collector.read(std::string_view(in).substr(0, length), error);
        // Removed even when the message could not be read, so that the next one still starts at a
        // header.
        in.erase(0, length);
        std::lock_guard lock(mutex_);
        if (!m) {
          errors_.push_back(error);
          continue;
        }
        for (const auto& r : spots_of(*m)) calls_.push_back(string_of(r, kSenderCall));
      }
    }
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_, errors_;
  // Declared last on purpose: members are built in this order and destroyed in reverse, so the
  // mutex and the lists that serve() uses exist before the server and outlive it.
  testing::TcpServer server_;
};

// Two outputs in turn use one spool folder. The first finds nobody listening and leaves its five
// spots there; the second picks them up and sends them with one of its own.
TEST(PskReporterTcp, SpotsHeldThroughAnOutageArriveOnceAfterARestart) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "pskreporter-tcp-spool";
  // Spots left by an earlier run would be loaded and spoil the exact list at the end.
  std::filesystem::remove_all(folder);
  auto clock = std::make_shared<util::ManualClock>(kStart);
  uint16_t port = 0;
  { port = TcpCollector().port(); }  // nobody listens there now
  const StationConfig config = station_config("type = \"pskreporter\"\nhost = \"127.0.0.1\"\ntransport = \"tcp\"\nport = " +
                                                  std::to_string(port) + "\n",
                                              "spool = \"" + folder.string() + "\"\n");
  {
    auto out = make_output(config.outputs[0], config, clock);
    ASSERT_TRUE(out) << out.error();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*out)->write(spot("west", fmt::format("CQ K{}ABC FN42", i), 14'075'000)));
    clock->advance_seconds(331);
    (*out)->idle();
    // A failed send must show in the counts: all five spots still held, and the reason kept as the
    // last error.
    OutputReport report;
    (*out)->add_counts(report);
    EXPECT_EQ(report.spooled, 5u);
    EXPECT_FALSE(report.last_error.empty());
  }  // the station stops while the network is away
  // Has to reuse the same port, since the configuration already names it.
  TcpCollector collector(port);
  auto out = make_output(config.outputs[0], config, clock);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE((*out)->write(spot("west", "CQ W9NEW EN37", 14'075'000)));
  // The new output waits for its own first report time, so the clock must move on by another 331
  // s.
  clock->advance_seconds(331);
  (*out)->idle();
  // Waits for at least six, so a surplus does not hang here but fails the exact comparison below.
  ASSERT_TRUE(testing::eventually([&] { return collector.calls().size() >= 6; }));
  // One more interval gives an unsettled spot the chance to be sent again, which would show as a
  // duplicate.
  clock->advance_seconds(331);
  (*out)->idle();
  // The clock is manual but the socket is not: a duplicate needs real time to arrive before the
  // list is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto calls = collector.calls();
  std::ranges::sort(calls);
  EXPECT_EQ(calls, (std::vector<std::string>{"K0ABC", "K1ABC", "K2ABC", "K3ABC", "K4ABC", "W9NEW"}));
  EXPECT_TRUE(collector.errors().empty());
  std::filesystem::remove_all(folder);
}

// Sending is limited per interval: the first idle() may pass on only part of the 8000 spots, and
// the five intervals after it must clear the rest.
TEST(PskReporterTcp, ABacklogDrainsOverSeveralIntervals) {
  auto clock = std::make_shared<util::ManualClock>(kStart);
  TcpCollector collector;
  const StationConfig config = station_config("type = \"pskreporter\"\nhost = \"127.0.0.1\"\ntransport = \"tcp\"\nport = " +
                                              std::to_string(collector.port()) + "\n");
  auto out = make_output(config.outputs[0], config, clock);
  ASSERT_TRUE(out) << out.error();
  constexpr int kSpots = 8000;  // well over 100 full messages
  for (int i = 0; i < kSpots; ++i) {
    Record r = spot("west", "CQ K1ABC FN42", 14'075'000);
    // The text alone would give K1ABC every time, and all but the first would be dropped as
    // repeats.
    r.call = fmt::format("X{}Y", i);
    ASSERT_TRUE((*out)->write(r));
  }
  clock->advance_seconds(331);
  (*out)->idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t first = collector.calls().size();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, static_cast<std::size_t>(kSpots)) << "not all in one burst";
  for (int i = 0; i < 5; ++i) {
    clock->advance_seconds(300);
    (*out)->idle();
  }
  ASSERT_TRUE(testing::eventually([&] { return collector.calls().size() >= kSpots; }));
  auto calls = collector.calls();
  // As many different calls as spots, and below as many calls in total, so the pauses between
  // bursts neither lose nor repeat any.
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()).size(), static_cast<std::size_t>(kSpots));
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(kSpots));
}

TEST(PskReporterDryRun, WritesTheReportsInsteadOfSendingThem) {
  // A real listener on the configured port, so a datagram sent in spite of dry_run would be
  // caught.
  testing::UdpCatcher catcher;
  const auto path = std::filesystem::path(::testing::TempDir()) / "pskreporter-dry.txt";
  std::filesystem::remove(path);
  auto clock = std::make_shared<util::ManualClock>(kStart);
  const StationConfig config = station_config("type = \"pskreporter\"\nhost = \"127.0.0.1\"\nport = " +
                                              std::to_string(catcher.port()) + "\ndry_run = true\ndry_run_path = \"" +
                                              path.string() + "\"\n");
  auto out = make_output(config.outputs[0], config, clock);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE((*out)->write(spot("west", "CQ K1ABC FN42", 14'075'000)));
  clock->advance_seconds(331);
  (*out)->idle();
  EXPECT_FALSE(catcher.receive(100));
  // The output is still open at this point, so the line must have reached the file by the time
  // idle() returns.
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // "pskreporter HOST:PORT N bytes HEX": the hex reads back as a whole message.
  const auto hex = line.substr(line.rfind(' ') + 1);
  std::string bytes;
  // Two hex digits make one byte, so "0A" becomes 10.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  IpfixCollector collector;
  std::string error;
  const auto m = collector.read(bytes, error);
  ASSERT_TRUE(m) << error;
  ASSERT_EQ(spots_of(*m).size(), 1u);
  EXPECT_EQ(string_of(spots_of(*m)[0], kSenderCall), "K1ABC");
  std::filesystem::remove(path);
}

TEST(PskReporterConfig, RefusesWhatBreaksTheRules) {
  struct Case {
    std::string table;
    std::string station_extra;
    std::string error;  // empty: accepted
  };
  // An interval of 10 s is refused for the default host but accepted for loopback, IPv4 or IPv6. A
  // misspelt key is an error too. Messages count outputs from 1, so outputs[0] is called
  // output[1].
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
    // Parsing has to succeed even for the bad tables: the keys of an output are checked by
    // make_output, not by parse_config.
    const StationConfig config = station_config(c.table, c.station_extra);
    auto made = make_output(config.outputs[0], config, util::system_clock());
    if (c.error.empty()) {
      EXPECT_TRUE(made) << c.table << made.error();
    } else {
      ASSERT_FALSE(made) << c.table;
      EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
    }
  }
  // The receiver has a grid here, which leaves the missing station call as the reason for the
  // refusal.
  auto no_call = parse_config("[[receiver]]\nname = \"a\"\nkiwisdr = \"h\"\nfreq_khz = 14074\ngrid = \"FN42\"\n"
                              "[[output]]\ntype = \"pskreporter\"\n", "t.toml");
  ASSERT_TRUE(no_call);
  EXPECT_FALSE(make_output(no_call->outputs[0], *no_call, util::system_clock())) << "N0CALL is not reported";
  // The reverse: a call, but no grid on the receiver or the station to fall back on.
  auto no_grid = parse_config("[station]\ncall = \"K1RX\"\n[[receiver]]\nname = \"a\"\nkiwisdr = \"h\"\nfreq_khz = 14074\n"
                              "[[output]]\ntype = \"pskreporter\"\n", "t.toml");
  ASSERT_TRUE(no_grid);
  auto refused = make_output(no_grid->outputs[0], *no_grid, util::system_clock());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("grid"), std::string::npos);
}

}  // namespace
}  // namespace corvid::station
