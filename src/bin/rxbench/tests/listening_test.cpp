// The listening commands as a script runs them: decode lines that reach a pipe while the program
// still listens, an honest status when the connection fails or goes away, default cuts that
// follow the mode, and a live decoder on OpenWebRX as on KiwiSDR.
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/process.hpp"
#include "corvid/testing/ws_server.hpp"
#include "program_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rx = corvid::rxbench;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rxbench_tests::fixture;
using rxbench_tests::fixture_path;
using rxbench_tests::Folder;
using rxbench_tests::refused_port;
using rxbench_tests::rxbench;
using rxbench_tests::without_time;

namespace {

// The program with its standard output on a pipe, as `rxbench ... | tee log` runs it.
class Piped {
 public:
  explicit Piped(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text{RXBENCH_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, RXBENCH_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    if (spawned != 0) throw std::runtime_error("spawn");
  }
  ~Piped() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // The next line on the pipe, or nothing when none came within `timeout` (or the pipe closed).
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string out = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace

// Decodes of the slot and burst decoders leave as soon as they are printed, also into a pipe: a
// log watcher sees each one while the session goes on, not when it ends.
TEST(Listening, DecodeLinesReachAPipeWhileTheProgramRuns) {
  const auto burst = fixture("msk144/msk144sim_k1abc_w9xyz_en37.wav");
  auto options = corvid::testing::KiwiSim::playing(corvid::testing::to_pcm16(burst.samples), burst.rate);
  corvid::testing::KiwiSim sim(options);
  Piped program({"127.0.0.1", std::to_string(sim.port()), "50260", "600", "msk144"});
  static const std::regex decode_line(R"(\d{6} +[+-]\d+\.\d +[+-]\d+\.\d\d +\d+\.\d  K1ABC W9XYZ EN37)");
  std::optional<std::string> line;
  while ((line = program.line(60s)) && !std::regex_match(*line, decode_line)) {
  }
  ASSERT_TRUE(line.has_value()) << "no MSK144 decode reached the pipe";
  EXPECT_TRUE(program.running());  // 600 s to go: the line did not wait for the end
}

// A connection refused at once ends the command at once, with status 1 and no empty recording.
TEST(Listening, RefusedConnectionEndsAtOnceWithStatus1) {
  const auto port = std::to_string(refused_port());
  Folder dir;
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"127.0.0.1", port, "14074", "600"}, "rx:error: \"KiwiSDR"},
      {{"record", "127.0.0.1", port, "14074", "usb", "", "", "600", "rec.wav"}, "rx:error: \"KiwiSDR"},
      {{"owrx", "http://127.0.0.1:" + port + "/", "145500", "nbfm", "600", "owrx.wav"}, "rx:error: \"OpenWebRX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The bound is generous for a slow build; a command that waited out its time would take 600 s.
    const auto r = rxbench(c.args, dir.str(), 10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("s connection ended\n"), std::string::npos) << r.err;
    if (c.args.size() > 5) {
      EXPECT_NE(r.err.find(" not written: no audio arrived\n"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(dir.empty());
  }
}

// A connection that goes away after audio came ends the command at once too; the recording keeps
// what arrived, and the status says that the session did not run its course.
TEST(Listening, LostConnectionKeepsTheRecordingAndExits1) {
  corvid::testing::KiwiSimOptions options;
  corvid::testing::KiwiAudio clip;
  clip.samples.assign(120000, 1000);  // 10 s, more than the test waits
  options.audio = clip;
  corvid::testing::KiwiSim sim(options);
  Folder dir;
  const auto out = dir.file("rec.wav");
  corvid::testing::BackgroundProcess program(
      RXBENCH_EXE, {"record", "127.0.0.1", std::to_string(sim.port()), "14074", "usb", "", "", "600", out});
  for (int i = 0; i < 500 && sim.samples_streamed() < 6000; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(sim.samples_streamed(), 6000u);
  sim.close("SND", 1000, "bye");
  // Read to the end of its output: the program has ended by itself (within the bound; its time was
  // 600 s). SIGTERM after that finds it gone, or changes nothing while it writes the file.
  std::string err;
  while (const auto line = program.stderr_line(10s)) err += *line + "\n";
  EXPECT_EQ(program.stop(SIGTERM), 1) << err;
  EXPECT_NE(err.find("s connection ended\n"), std::string::npos) << err;
  std::smatch wrote;
  ASSERT_TRUE(std::regex_search(err, wrote, std::regex("wrote " + out + ": ([0-9]+) samples at 12000 Hz\n"))) << err;
  const auto wav = rx::read_wav(rx::read_file(out).value());
  ASSERT_TRUE(wav.has_value());
  EXPECT_GT(wav->samples.size(), 0u);
  EXPECT_EQ(wav->samples.size(), std::stoul(wrote[1]));
}

// Without LOW and HIGH, "record" asks for the passband of its mode, not for the CW filter.
TEST(Listening, RecordCutsFollowTheMode) {
  struct Case {
    std::vector<std::string> cuts;
    const char* mode;
    corvid::testing::KiwiTuning want;
  };
  const Case cases[] = {
      {{}, "usb", {"usb", 200, 3000, 14074.0}},
      {{}, "lsb", {"lsb", -3000, -200, 14074.0}},
      {{}, "cw", {"cw", 300, 700, 14074.0}},
      {{"", "2800"}, "usb", {"usb", 200, 2800, 14074.0}},
      {{"100"}, "usb", {"usb", 100, 3000, 14074.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    corvid::testing::KiwiSimOptions options;
    options.audio = corvid::testing::KiwiAudio{};
    options.audio->samples.assign(2400, 100);
    corvid::testing::KiwiSim sim(options);
    Folder dir;
    std::vector<std::string> args{"record", "127.0.0.1", std::to_string(sim.port()), "14074", c.mode};
    args.insert(args.end(), c.cuts.begin(), c.cuts.end());
    args.resize(7);
    args.insert(args.end(), {"1", dir.file("r.wav")});
    const auto r = rxbench(args, dir.str(), 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.tuning(), c.want);
  }
}

// "owrx" with a decoder prints what it finds as the KiwiSDR forms do: APRS packets from
// direwolf's gen_packets, line for line as "rxbench aprs" prints them from the file.
TEST(Listening, OwrxRunsALiveDecoder) {
  const auto packets = fixture("aprs/gen_packets_12000.wav");
  corvid::testing::OwrxSimAudio audio;
  audio.samples = packets.samples;
  audio.sample_rate = packets.rate;
  audio.loop = false;
  audio.speed = 2.0;
  corvid::testing::OwrxSimOptions options;
  options.audio = audio;
  corvid::testing::OwrxSim sim(options);
  Folder dir;
  // The decoder after an empty output name.
  const auto r = rxbench({"owrx", fmt::format("http://127.0.0.1:{}/", sim.port()), "144800", "nbfm", "5", "", "aprs"},
                         dir.str(), 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto file = rxbench({"aprs", fixture_path("aprs/gen_packets_12000.wav")}, dir.str(), 60s);
  ASSERT_EQ(file.status, 0);
  ASSERT_FALSE(file.out.empty());
  EXPECT_EQ(without_time(r.out), without_time(file.out));
}

// A listening command that ends on time closes its connection as a client should: the server gets
// a Close frame before the program exits, not a connection that drops (1006 in a server's log).
TEST(Listening, EndsWithACloseFrameTheServerSees) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // {0} for the server's port, {1} for the folder
    const char* config = nullptr;   // written to station.toml in the folder, {0} for the port
  };
  const Case cases[] = {
      {"owrx", {"owrx", "http://127.0.0.1:{0}/", "7100", "usb", "1"}},
      {"listening form", {"127.0.0.1", "{0}", "7100", "1"}},
      {"station", {"station", "{1}/station.toml", "1"},
       "[station]\ncall = \"N0CALL\"\n\n[[receiver]]\nname = \"a\"\nkiwisdr = \"127.0.0.1:{0}\"\nfreq_khz = 7100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    corvid::testing::WsServer server([closed](corvid::testing::WsSession& s) {
      while (s.open()) {
        const auto m = s.read(100ms);
        if (m && m->kind == corvid::testing::WsMessage::Kind::Close) {
          closed->store(true);
          return;
        }
      }
    });
    Folder dir;
    if (c.config) std::ofstream(dir.path() / "station.toml") << fmt::format(fmt::runtime(c.config), server.port());
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fmt::format(fmt::runtime(a), server.port(), dir.str()));
    const auto r = rxbench(args, dir.str(), 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    // The server may read the frame only after the program has gone.
    for (int i = 0; i < 40 && !closed->load(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(closed->load()) << "the program exited before its Close frame left";
  }
}
