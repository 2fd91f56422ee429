// probe, owrxprobe and probeall against simulated receivers and refused ports.
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/survey.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/threads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "program_support.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace rx = corvid::rxbench;
namespace fs = std::filesystem;
using rxbench_tests::Bytes;
using rxbench_tests::Folder;
using rxbench_tests::refused_port;
using rxbench_tests::rxbench;
using rxbench_tests::write_bytes;

// Runs the program once for each kind of login reply and compares the whole output line. An empty
// verdict stands for success: it selects the word OK and exit status 0, any other text FAIL and
// status 1.
TEST(Program, ProbeAgainstASimulatedReceiver) {
  struct Case {
    // Without a value the simulator gives no login reply, which is how the time-out is reached.
    std::optional<std::string> reply;
    std::string verdict;  // what follows "OK"/"FAIL <seconds>s"
  };
  const std::vector<Case> cases{
      {"badp=0", ""},
      {"badp=1", ": password required"},
      {"too_busy=4", ": too_busy=4"},
      {"down=1", ": down=1"},
      {"redirect=http://kiwi2.example:8073", ": redirect=http://kiwi2.example:8073"},
      {std::nullopt, ": no auth reply"},  // after the five-second time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("(silence)"));
    corvid::testing::KiwiSimOptions options;
    options.auth_reply = c.reply;
    corvid::testing::KiwiSim sim(options);
    const auto r = rxbench({"probe", "127.0.0.1", std::to_string(sim.port())});
    EXPECT_EQ(r.status, c.verdict.empty() ? 0 : 1);
    const std::string word = c.verdict.empty() ? "OK" : "FAIL";
    // regex_match must cover the entire output, so an extra line or a lost newline fails as well.
    // Only the seconds are left open, as two decimals.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(word + " [0-9]+\\.[0-9]{2}s" + c.verdict + "\n")))
        << r.out;
    // The verdict alone would not show how long the probe waited; the leading 5 proves that it
    // gave up in the sixth second and not earlier.
    if (!c.reply) {
      EXPECT_TRUE(r.out.starts_with("FAIL 5.")) << r.out;
    }
  }
}

TEST(Program, ProbeOfARefusedPort) {
  uint16_t port;
  {
    // The simulator lives only in this block. Its port number is kept after it is gone, so that
    // nothing listens there when the program connects.
    corvid::testing::KiwiSim gone;
    port = gone.port();
  }
  const auto r = rxbench({"probe", "127.0.0.1", std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  // A refusal is reported within the first second instead of after the login time-out.
  EXPECT_TRUE(r.out.starts_with("FAIL 0.")) << r.out;
  EXPECT_NE(r.out.find(fmt::format("s: KiwiSDR 127.0.0.1:{}: ", port)), std::string::npos) << r.out;
}

TEST(Program, OwrxprobeAgainstASimulatedReceiver) {
  corvid::testing::OwrxSimOptions options;
  options.receiver_name = "Club \"Q\" \\ SDR";
  corvid::testing::OwrxSim sim(options);
  const auto ok = rxbench({"owrxprobe", fmt::format("http://127.0.0.1:{}/", sim.port())});
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(std::regex_match(
      ok.out, std::regex(R"(OK [0-9]+\.[0-9]{2}s name="Club \\"Q\\" \\\\ SDR" range=6972-7228 kHz )"
                         R"(clients=1/20 profiles=\["40m 7\.0-7\.2 MHz", "20m", "2m FM", "Airband"\]\n)")))
      << ok.out;

  uint16_t port;
  {
    corvid::testing::OwrxSim gone;
    port = gone.port();
  }
  // The address here is a bare host and port, while the call above passes a full URL with a
  // trailing slash; the program takes both forms.
  const auto refused = rxbench({"owrxprobe", fmt::format("127.0.0.1:{}", port)});
  EXPECT_EQ(refused.status, 1);
  // The pattern passes through fmt first, so the doubled braces around the 2 become the regex
  // repeat count and the single pair takes the port.
  EXPECT_TRUE(std::regex_match(
      refused.out,
      std::regex(fmt::format(R"(FAIL [0-9]+\.[0-9]{{2}}s: OpenWebRX 127\.0\.0\.1:{}: Connection refused\n)", port))))
      << refused.out;
}

namespace {

// Counts the entries directly inside the directory. For /proc/self/fd the iterator's own
// descriptor is among them, but equally in each call, so two counts can still be compared.
std::size_t entries(const char* dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

corvid::testing::KiwiSimOptions answering(std::optional<std::string> reply) {
  corvid::testing::KiwiSimOptions o;
  o.auth_reply = std::move(reply);
  return o;
}

}  // namespace

TEST(Survey, RealProbesLeaveNoSocketOrThreadBehind) {
  // Taken before the first simulator or probe exists. The inner block has to end before the second
  // count, because the simulators hold sockets of their own.
  const auto fds_before = entries("/proc/self/fd");
  const corvid::testing::ThreadCount threads;
  std::map<std::string, int> reasons;
  int usable = 0;
  {
    using corvid::testing::KiwiSim;
    const uint16_t refused = refused_port();
    KiwiSim ok(answering("badp=0"));
    KiwiSim password(answering("badp=1"));
    KiwiSim busy(answering("too_busy=3"));
    KiwiSim silent(answering(std::nullopt));
    // The silent receiver is not part of this rotation of four; it replaces some of the late
    // targets instead.
    const uint16_t ports[] = {ok.port(), password.port(), busy.port(), refused};
    std::vector<rx::SurveyTarget> targets;
    // The expected totals come from this loop. Over 450 targets the four ports get 113, 113, 112
    // and 112. The silent receiver takes over at 400, 410, 420, 430 and 440; of these, three would
    // have gone to the first port and two to the third. That leaves 110 usable, 113 wanting a
    // password, 110 too busy, 112 refused and 5 silent.
    for (int i = 0; i < 450; ++i) {
      // Silent receivers hold their probe for the whole time-out.
      targets.push_back({"127.0.0.1", i >= 400 && i % 10 == 0 ? silent.port() : ports[i % 4]});
    }
    // Wraps the real network probe with a shorter time-out than the program's five seconds, so
    // each silent target occupies its thread for about three.
    const rx::SurveyProbe probe = [](const std::string& host, uint16_t port) {
      return corvid::receiver::probe(host, port, std::chrono::seconds(3));
    };
    // The callback changes the counters without a lock, so it relies on run_survey handing over
    // one result at a time.
    rx::run_survey(targets, probe, rx::kSurveyPool, [&](const rx::SurveyResult& r) {
      if (r.outcome) {
        ++usable;
      } else {
        // Keyed by the reason alone, so a refusal whose full text names host and port still falls
        // under "Connection refused" with the others.
        ++reasons[rx::failure_reason(r.outcome.error())];
      }
    });
  }
  EXPECT_EQ(usable, 110);
  EXPECT_EQ(reasons, (std::map<std::string, int>{{"Connection refused", 112},
                                                 {"no auth reply", 5},
                                                 {"password required", 113},
                                                 {"too_busy=3", 110}}));
  // Holds only if run_survey has ended its threads and each probe has closed its socket, also
  // after a time-out or a refusal.
  EXPECT_EQ(entries("/proc/self/fd"), fds_before);
  EXPECT_TRUE(threads.back());
}

TEST(Program, ProbeallSurveysAListFile) {
  using corvid::testing::KiwiSim;
  const uint16_t refused = refused_port();
  KiwiSim ok(answering("badp=0"));
  KiwiSim password(answering("badp=1"));
  KiwiSim busy(answering("too_busy=3"));
  Folder dir;
  const auto list = dir.file("kiwis.json");
  // Seven entries yield four targets. The https entry and the one without a url are passed over
  // and not counted as skipped, and the one with the doubled prefix is a duplicate of the first.
  const std::string text = fmt::format(
      "[\r\n"
      "  {{\"name\": \"one\", \"url\": \"http://127.0.0.1:{}\"}},\r\n"
      "  {{\"url\": \"https://127.0.0.1:{}\"}},\r\n"
      "  {{\"url\": \"127.0.0.1:{}\"}},\r\n"
      "  {{\"url\": \"http://127.0.0.1:{}\"}},\r\n"
      "  {{\"url\": \"http://http://127.0.0.1:{}\"}},\r\n"
      "  {{\"comment\": \"no address\"}},\r\n"
      "  {{\"url\": \"http://127.0.0.1:{}\"}}\r\n"
      "]\r\n",
      ok.port(), ok.port(), password.port(), busy.port(), ok.port(), refused);
  write_bytes(list, Bytes(text.begin(), text.end()));

  const auto r = rxbench({"probeall", list});
  // Receivers that fail are a result of the survey and leave the status at 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("usable 1, failed 3, [0-9]+\\.[0-9]s\n"
                                                  "     1  Connection refused\n"
                                                  "     1  password required\n"
                                                  "     1  too_busy=3\n")))
      << r.out;
  // The doubled prefix names the first receiver again.
  EXPECT_EQ(r.err, fmt::format("4 urls\n"
                               "skipped 1 line: 1 duplicate\n"
                               "  FAIL 127.0.0.1:{}: password required\n"
                               "  FAIL 127.0.0.1:{}: too_busy=3\n"
                               "  FAIL 127.0.0.1:{}: KiwiSDR 127.0.0.1:{}: Connection refused\n",
                               password.port(), busy.port(), refused, refused));
}

// Tells two cases apart: a list that cannot be read gives a non-zero status and nothing on stdout,
// while a readable list without targets is a complete survey with a tally of zeros.
TEST(Program, ProbeallListFileProblems) {
  Folder dir;
  const auto missing = rxbench({"probeall", dir.file("absent.json")});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "list file: No such file or directory\n");

  const auto empty = dir.file("empty.json");
  write_bytes(empty, Bytes{'[', ']', '\n'});
  const auto none = rxbench({"probeall", empty});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "0 urls\n");
  EXPECT_EQ(none.out, "usable 0, failed 0, 0.0s\n");
}
