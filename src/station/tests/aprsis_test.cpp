// The receive-only iGate against an APRS-IS-like server on loopback that checks the login;
// back-off and keep-alive timing run on a manual clock.
#include "aprsis_output.hpp"
#include "corvid/station/output.hpp"
#include "corvid/station/station.hpp"
#include "tests/loopback_servers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvid::station {
namespace {

using testing::eventually;

// Feeds packet lines to an aprsis output built from parsed configuration text and checks what a
// loopback server sees of it: logins, packets and comments. The config helper writes the text, the
// fixture's make turns it into an output on a shared manual clock, and tick_for moves that clock
// while calling idle, so simulated minutes cost no waiting. Network traffic still runs in real
// time, hence the calls to eventually and the short sleeps. The gating rules and the refusal of
// bad settings are tested without a server.
constexpr std::string_view kPasscode = "23456";

// The record's time is the same in each packet, so a repeat can only become new again through the
// output's clock, not through a later timestamp.
Record packet(std::string tnc2, std::string receiver = "west") {
  Record r;
  r.time = 1'700'000'000.0;
  r.receiver = std::move(receiver);
  r.kind = Kind::packet;
  r.mode = "APRS";
  r.band = "2m";
  r.text = std::move(tnc2);
  return r;
}

// `extra` comes last in the text, so its keys fall into the [[output]] table, as TOML gives a key
// to the nearest header above it. The receiver is there to make the configuration valid; no test
// here runs a station that would connect to it.
StationConfig config(uint16_t port, const std::string& extra) {
  const std::string text = "[station]\ncall = \"K1RX-10\"\ngrid = \"FN42\"\n"
                           "[[receiver]]\nname = \"west\"\nkiwisdr = \"127.0.0.1:1\"\nfreq_khz = 144390\nmode = \"nbfm\"\n"
                           "[[output]]\ntype = \"aprsis\"\nhost = \"127.0.0.1\"\nport = " +
                           std::to_string(port) + "\n" + extra;
  auto parsed = parse_config(text, "test.toml");
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(StationConfig{});
}

class AprsIsTest : public ::testing::Test {
 protected:
  // An `extra` passed by the caller replaces the default and its passcode line too, which is how a
  // test gets an output with no passcode in its configuration.
  std::unique_ptr<Output> make(uint16_t port, const std::string& extra = "passcode = 23456\n") {
    const StationConfig c = config(port, extra);
    auto made = make_output(c.outputs[0], c, clock_);
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  // Steps one second at a time with an idle call after each, so timers are met in passing as in a
  // running station: 31 seconds make 31 calls. Real time hardly moves, so a reply from the server
  // still has to be awaited.
  void tick_for(Output& out, double seconds) {
    for (double t = 0; t < seconds; t += 1.0) {
      clock_->advance_seconds(1.0);
      out.idle();
    }
  }
  // Shared with the output that make builds, so advancing it here moves that output's timers.
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>(1'700'000'000.0);
};

TEST(AprsIsRules, WhatStaysOffTheInternet) {
  // Each line is paired with whether it may be gated. The two lines whose information starts with
  // } are both refused, although the second carries no TCPIP in its inner path, so the third-party
  // form alone is enough.
  const std::pair<std::string_view, bool> cases[] = {
      {"N1ABC>APRS,WIDE1-1,WIDE2-1:!4237.14N/07120.83W-hi", true},
      {"N1ABC>APRS:>status", true},
      {"N1ABC>APRS,WIDE1*,NOGATE:!4237.14N/07120.83W-", false},
      {"N1ABC>APRS,RFONLY:!4237.14N/07120.83W-", false},
      {"N1ABC>APRS,TCPIP*:!4237.14N/07120.83W-", false},
      {"N1ABC>APRS,TCPXX:!4237.14N/07120.83W-", false},
      {"N1ABC>APRS,WIDE2-1:}W1AW>APRS,TCPIP,N1ABC*::BLN1     :hello", false},
      {"N1ABC>APRS,WIDE2-1:}W1AW>APRS,WIDE1-1:!4237.14N/07120.83W-", false},
      {"N1ABC>APRS:?APRS?", false},
      {"N1ABC>APRS,qAR,W1AW:!4237.14N/07120.83W-", false},
      {"N1ABC>APRS:", false},
      {"no header at all", false},
  };
  // not_gated_because gives a reason or nothing, so an empty result means the packet is gated.
  for (const auto& [text, gated] : cases) EXPECT_EQ(!not_gated_because(text).has_value(), gated) << text;
}

TEST_F(AprsIsTest, AVerifiedLoginGatesEachPacketOnceWithQao) {
  testing::AprsIsServer server(std::string{kPasscode});
  auto out = make(server.port());
  // The first write finds no earlier traffic, so its path is the one the server should see; the
  // repeat below differs in path and receiver but not in source, destination or information.
  ASSERT_TRUE(out->write(packet("N1ABC>APRS,WIDE1-1,WIDE2-1:!4237.14N/07120.83W-hi")));
  ASSERT_TRUE(out->write(packet("N1ABC>APRS,DIGI1*,WIDE2-1:!4237.14N/07120.83W-hi", "east")));  // same, heard twice
  ASSERT_TRUE(out->write(packet("N1ABC>APRS,NOGATE:!4237.14N/07120.83W-hi")));
  ASSERT_TRUE(out->write(packet("W1AW>APRS:?APRS?")));
  ASSERT_TRUE(out->write(packet("W1AW-9>T7SVVQ,WIDE1-1:`c51l_>/]\"4(}=")));
  // Waits for at least two, not exactly two, so that a packet too many shows in the full
  // comparison below rather than as a timeout.
  ASSERT_TRUE(eventually([&] { return server.packets().size() >= 2; }));
  // The version is copied from the login the server received, from after its last space, so the
  // test pins the whole line except the version number.
  EXPECT_EQ(server.logins(), (std::vector<std::string>{fmt::format("user K1RX-10 pass {} vers corvid {}", kPasscode,
                                                                   server.logins()[0].substr(server.logins()[0].rfind(' ') + 1))}));
  // Gives a wrongly sent third packet time to arrive; without the pause the comparison could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The q construct and the station's call go between the path and the colon; the information part
  // must stay byte for byte the same.
  EXPECT_EQ(server.packets(), (std::vector<std::string>{"N1ABC>APRS,WIDE1-1,WIDE2-1,qAO,K1RX-10:!4237.14N/07120.83W-hi",
                                                        "W1AW-9>T7SVVQ,WIDE1-1,qAO,K1RX-10:`c51l_>/]\"4(}="}));
  tick_for(*out, 31);  // past the duplicate window the packet is news again
  ASSERT_TRUE(out->write(packet("N1ABC>APRS,WIDE1-1,WIDE2-1:!4237.14N/07120.83W-hi")));
  EXPECT_TRUE(eventually([&] { return server.packets().size() == 3; }));
  // The login made for the first packet also serves the one sent 31 simulated seconds later.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(AprsIsTest, AnUnverifiedLoginIsReportedAndSendsNothing) {
  testing::AprsIsServer server("11111");  // the server wants another passcode
  auto out = make(server.port());
  // The write succeeds although the login fails, because the packet is kept in the spool.
  ASSERT_TRUE(out->write(packet("N1ABC>APRS:>status")));
  OutputReport report;
  // Read straight after the write with no waiting, so the login's outcome must be known by the
  // time write returns.
  out->add_counts(report);
  EXPECT_NE(report.last_error.find("unverified"), std::string::npos) << report.last_error;
  EXPECT_EQ(report.last_error.find(kPasscode), std::string::npos) << "the passcode is never shown";
  EXPECT_EQ(report.spooled, 1u) << "held for a login that works";
  EXPECT_TRUE(server.packets().empty());
  tick_for(*out, 3);
  EXPECT_EQ(server.connections(), 1) << "the next login waits for the back-off";
}

TEST_F(AprsIsTest, KeepAlivesAreAnsweredAndAClosedConnectionIsMadeAgainWithoutLosingPackets) {
  // The server hangs up after the second packet, which leaves the output with a dead connection it
  // has to notice by itself.
  testing::AprsIsServer server(std::string{kPasscode}, /*close_after_packets=*/2);
  auto out = make(server.port());
  ASSERT_TRUE(out->write(packet("A1A>APRS:>one")));
  ASSERT_TRUE(out->write(packet("B1B>APRS:>two")));
  ASSERT_TRUE(eventually([&] { return server.packets().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server has closed
  ASSERT_TRUE(out->write(packet("C1C>APRS:>three")));
  ASSERT_TRUE(out->write(packet("D1D>APRS:>four")));
  // Both writes above succeeded, yet nothing new has arrived: the packets wait in the output until
  // it logs in again.
  EXPECT_EQ(server.packets().size(), 2u);
  tick_for(*out, 60);  // the back-off, then a new login
  ASSERT_TRUE(eventually([&] { return server.packets().size() == 4; }));
  EXPECT_EQ(server.connections(), 2);
  // Packets held over the break arrive in the order they were written, after the two from the
  // first connection.
  EXPECT_EQ(server.packets()[2], "C1C>APRS,qAO,K1RX-10:>three");
  EXPECT_EQ(server.packets()[3], "D1D>APRS,qAO,K1RX-10:>four");

  tick_for(*out, 31);
  server.send_comment("# aprsc 2.1.10-test 19 Dec 2026 18:00:00 GMT TEST 127.0.0.1:14580");
  // The output gets its turn through idle in each round of the wait; the clock stands still here,
  // the 31 seconds having passed before the comment was sent.
  ASSERT_TRUE(eventually([&] {
    out->idle();
    return !server.comments().empty();
  }));
  EXPECT_TRUE(server.comments()[0].starts_with("# corvid ")) << server.comments()[0];
  // The answer is a comment line and must not reach the server as a packet.
  EXPECT_EQ(server.packets().size(), 4u);
}

// The passcode from the environment reaches the server and nothing else: not the status, not
// the status table, not the dry-run file, not an error.
TEST_F(AprsIsTest, ThePasscodeAppearsNowhereButInTheLogin) {
  const std::string folder = ::testing::TempDir() + "/aprsis-secret";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ::setenv("CORVID_APRSIS_PASSCODE", std::string(kPasscode).c_str(), 1);
  // A server that refuses the login makes the output produce an error text, one of the places
  // where the passcode could leak.
  testing::AprsIsServer wrong("11111");
  // No passcode key is given, so the environment is the only source left.
  const StationConfig live = config(wrong.port(), "");
  auto queues = make_outputs(live, clock_);
  ASSERT_TRUE(queues) << queues.error();
  (*queues)[0]->offer(packet("N1ABC>APRS:>status"));
  (*queues)[0]->drain();
  ASSERT_EQ(wrong.logins().size(), 1u);
  EXPECT_NE(wrong.logins()[0].find(kPasscode), std::string::npos) << "the environment's passcode is used";
  StationReport report;
  report.outputs.push_back((*queues)[0]->report());
  EXPECT_NE(report.outputs[0].last_error.find("unverified"), std::string::npos);

  const std::string dry_path = folder + "/dry.txt";
  // Made and written while the variable is still set, so the output has a real passcode to mask.
  auto dry = make(wrong.port(), "dry_run = true\ndry_run_path = \"" + dry_path + "\"\n");
  ASSERT_TRUE(dry->write(packet("N1ABC>APRS:>status")));
  ::unsetenv("CORVID_APRSIS_PASSCODE");
  // Read while the dry-run output still exists, so its text must be in the file without waiting
  // for the destructor.
  std::ifstream in(dry_path);
  std::stringstream dry_text;
  dry_text << in.rdbuf();
  EXPECT_NE(dry_text.str().find("user K1RX-10 pass *****"), std::string::npos) << dry_text.str();
  EXPECT_NE(dry_text.str().find("N1ABC>APRS,qAO,K1RX-10:>status"), std::string::npos);
  EXPECT_EQ(wrong.logins().size(), 1u) << "a dry run connects nowhere";

  // The report holds the failed login's error, so both of its renderings are searched along with
  // the dry-run text.
  for (const std::string& shown : {util::to_text(to_json(report)), format_status_table(report), dry_text.str()}) {
    EXPECT_EQ(shown.find(kPasscode), std::string::npos) << shown;
  }
  std::filesystem::remove_all(folder);
}

TEST(AprsIsConfig, RefusesABadPasscodeOrCallWithoutQuotingIt) {
  // Each row holds the station line, the output line and a fragment the error must contain. The
  // row without a passcode expects the variable's name, which works only while the environment
  // does not set it.
  for (const auto& [station, extra, error] : {
           std::tuple{"call = \"K1RX-10\"", "passcode = \"12x45\"", "output[1].passcode"},
           std::tuple{"call = \"K1RX-10\"", "passcode = 99999", "output[1].passcode"},
           std::tuple{"call = \"K1RX-10\"", "", "CORVID_APRSIS_PASSCODE"},
           std::tuple{"call = \"k1rx 10\"", "passcode = 1234", "[station] call"},
           std::tuple{"call = \"DEADBEEF\"", "passcode = 1234", "[station] call"},
       }) {
    auto c = parse_config(fmt::format("[station]\n{}\n[[receiver]]\nname = \"a\"\nkiwisdr = \"h\"\nfreq_khz = 144390\n"
                                      "[[output]]\ntype = \"aprsis\"\n{}\n", station, extra),
                          "t.toml");
    // Parsing must succeed for each row: the call and the passcode are judged when the output is
    // made.
    ASSERT_TRUE(c) << c.error();
    auto made = make_output(c->outputs[0], *c, util::system_clock());
    ASSERT_FALSE(made) << extra;
    EXPECT_NE(made.error().find(error), std::string::npos) << made.error();
    // Neither bad value may be quoted, since a mistyped passcode can be close to the real one.
    EXPECT_EQ(made.error().find("12x45"), std::string::npos);
    EXPECT_EQ(made.error().find("99999"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvid::station
