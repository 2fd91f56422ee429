// What a hostile server, a public receiver list or a careless user can make the bench print or
// do: server text on the terminal, list files without end, unfit hosts and duplicates, stalled
// servers in a survey, an audio rate that changes in the middle of a recording.
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/survey.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/process.hpp"
#include "corvid/testing/ws_server.hpp"
#include "corvid/util/json.hpp"
#include "program_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace rx = corvid::rxbench;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rxbench_tests::Folder;
using rxbench_tests::kForgery;
using rxbench_tests::kForgeryShown;
using rxbench_tests::rxbench;

namespace {

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool holds_control(const std::string& text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; });
}

// A KiwiSDR's redirect= token and an OpenWebRX back-off notice carry the forgery; every line
// that shows them stays one line of ours.
TEST(HostileOutput, ServerTextInFailLinesIsEscaped) {
  // Tokens end at white space, so the KiwiSDR's forgery has none.
  const std::string token = "redirect=http://x/\x1b[2J\x1b[1;1HOK\x07";
  const std::string token_shown = R"(redirect=http://x/\u{1b}[2J\u{1b}[1;1HOK\u{7})";
  corvid::testing::KiwiSimOptions kiwi_options;
  kiwi_options.auth_reply = token;
  corvid::testing::KiwiSim kiwi(kiwi_options);
  corvid::testing::WsServer owrx([](corvid::testing::WsSession& s) {
    if (!s.read(5s)) return;
    s.send_text(corvid::util::to_text(corvid::util::Json{{"type", "backoff"}, {"value", kForgery}}));
    s.wait(2s);
  });

  const auto probe = rxbench({"probe", "127.0.0.1", std::to_string(kiwi.port())});
  EXPECT_TRUE(probe.out.starts_with("FAIL ")) << probe.out;
  EXPECT_TRUE(probe.out.ends_with("s: " + token_shown + "\n")) << probe.out;

  const auto owrxprobe = rxbench({"owrxprobe", fmt::format("127.0.0.1:{}", owrx.port())});
  EXPECT_TRUE(owrxprobe.out.starts_with("FAIL ")) << owrxprobe.out;
  EXPECT_TRUE(owrxprobe.out.ends_with("s: OpenWebRX: " + kForgeryShown + "\n")) << owrxprobe.out;

  Folder dir;
  const auto list = dir.file("list.json");
  write_text(list, fmt::format("\"url\": \"127.0.0.1:{}\"\n", kiwi.port()));
  const auto probeall = rxbench({"probeall", list});
  EXPECT_EQ(probeall.err, fmt::format("1 urls\n  FAIL 127.0.0.1:{}: {}\n", kiwi.port(), token_shown));
  EXPECT_TRUE(probeall.out.ends_with(R"(     1  //x/\u{1b}[2J\u{1b}[1;1HOK\u{7})" "\n")) << probeall.out;
  for (const auto* r : {&probe, &owrxprobe, &probeall}) {
    EXPECT_FALSE(holds_control(r->out)) << r->out;
    EXPECT_FALSE(holds_control(r->err)) << r->err;
  }
}

TEST(SurveyList, AListWithoutEndIsRefused) {
  const auto endless = rx::read_survey_list("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "more than 64 MiB; no receiver list is that long");
  const auto r = rxbench({"probeall", "/dev/zero"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "list file: more than 64 MiB; no receiver list is that long\n");
}

// A survey list names an IPv6 receiver in brackets; the probe reaches it.
TEST(SurveyPool, ReachesABracketedIpv6Receiver) {
  corvid::testing::KiwiSimOptions options;
  options.address = "::1";
  std::optional<corvid::testing::KiwiSim> sim;
  try {
    sim.emplace(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  Folder dir;
  const auto list = dir.file("list.json");
  write_text(list, fmt::format("\"url\": \"http://[::1]:{}\"\n", sim->port()));
  const auto r = rxbench({"probeall", list});
  EXPECT_EQ(r.err, "1 urls\n");
  EXPECT_TRUE(r.out.starts_with("usable 1, failed 0, ")) << r.out;
}

// A KiwiSDR that announces another audio rate in the middle of a recording: the file ends there
// and the recording goes on in OUT.2.wav at the new rate; neither is labelled with the other's.
TEST(HostileOutput, RateChangeMidRecordingGoesOnInTheNextFile) {
  corvid::testing::KiwiSimOptions options = corvid::testing::KiwiSim::playing(std::vector<int16_t>(12000, 1000), 12000);
  corvid::testing::KiwiSim sim(options);
  Folder dir;
  const auto out = dir.file("out.wav");
  const auto second = dir.file("out.2.wav");
  auto run = std::async(std::launch::async, [&] {
    return rxbench({"record", "127.0.0.1", std::to_string(sim.port()), "14074", "usb", "300", "2700", "4", out});
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sim.samples_streamed() < 6000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  sim.send_msg("SND", "audio_rate=20250");
  const auto r = run.get();
  ASSERT_EQ(r.status, 0) << r.err;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(fmt::format(
      R"(s audio rate changed from 12000 to 20250 Hz: {} holds ([0-9]+) samples at 12000 Hz, the recording goes on in {}\n)",
      out, second)))) << r.err;
  const uint64_t first_samples = std::stoull(m[1]);
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(fmt::format(R"(wrote {}: ([0-9]+) samples at 20250 Hz\n)", second))))
      << r.err;
  const uint64_t second_samples = std::stoull(m[1]);
  EXPECT_GT(first_samples, 0u);
  EXPECT_GT(second_samples, 0u);
  for (const auto& [path, rate, samples] :
       {std::tuple{out, 12000u, first_samples}, std::tuple{second, 20250u, second_samples}}) {
    SCOPED_TRACE(path);
    const auto bytes = rx::read_file(path);
    ASSERT_TRUE(bytes) << bytes.error();
    const auto wav = rx::read_wav(*bytes);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->rate, rate);
    EXPECT_EQ(wav->samples.size(), samples);
  }
}

// The recording against a flooding server: the connection ends with the flood, so the recording
// (and the process) stays small. The peak of the child is what the kernel reports. Under
// AddressSanitizer the program carries shadow memory and a quarantine of freed blocks besides,
// tens of MiB that do not grow with the flood.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kRecordPeakMiB = 160.0;
#else
constexpr double kRecordPeakMiB = 96.0;
#endif

TEST(HostileServer, RecordAgainstAFloodStaysSmall) {
  corvid::testing::WsServer server([](corvid::testing::WsSession& s) {
    s.send_binary(std::string_view("MSG badp=0"));
    corvid::testing::KiwiSim::flood(s);
  });
  Folder dir;
  const auto wav = dir.file("flood.wav");
  const auto result =
      rxbench({"record", "127.0.0.1", std::to_string(server.port()), "14074", "usb", "300", "2700", "3", wav}, {}, 60s);
  EXPECT_EQ(result.status, 1) << result.err;  // the session ended early, with the flood's error
  rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  const double peak_mib = static_cast<double>(children.ru_maxrss) / 1024.0;
  EXPECT_LT(peak_mib, kRecordPeakMiB) << result.err.substr(0, 2000);
  RecordProperty("rxbench_record_peak_mib", fmt::format("{:.1f}", peak_mib));
}

}  // namespace
