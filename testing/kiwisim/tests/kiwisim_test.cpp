// The simulated KiwiSDR as a local receiver: what its streams carry, heard through the library's
// own KiwiSDR client, and the kiwisim program.
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using corvid::receiver::KiwiConnection;
using corvid::testing::KiwiSim;
using corvid::testing::KiwiSimOptions;
using Clock = std::chrono::steady_clock;

// A sound frame taken apart, with `at` the moment the client had parsed it, not when it was sent.
struct SndFrame {
  uint32_t seq = 0;
  uint16_t smeter = 0;
  std::vector<int16_t> samples;
  Clock::time_point at;
};

SndFrame parse_snd(const std::string& f) {
  SndFrame out;
  // Through uint8_t, because a plain char may be signed and a byte of 0x80 or more would then
  // spread its sign over the other bits when combined.
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(f[i]); };
  // The reverse of KiwiSim::snd_frame: sequence number in bytes 4 to 7, lowest byte first, then
  // S-meter and samples with the highest byte first. The frame must have at least its 10 header
  // bytes.
  for (int i = 0; i < 4; ++i) out.seq |= static_cast<uint32_t>(byte(4 + i)) << (8 * i);
  out.smeter = static_cast<uint16_t>(byte(8) << 8 | byte(9));
  for (std::size_t i = 10; i + 1 < f.size(); i += 2) {
    out.samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(byte(i) << 8 | byte(i + 1))));
  }
  out.at = Clock::now();
  return out;
}

// What a client heard on one stream.
struct Heard {
  std::vector<std::string> msgs;
  std::vector<SndFrame> snd;
  // Waterfall frames are kept whole, header included, so that tests can look at single bytes.
  std::vector<std::string> wf;
};

KiwiConnection connect(const KiwiSim& sim, std::string_view stream) {
  auto conn = corvid::receiver::kiwi_connect_to("127.0.0.1", sim.port(), stream, "", nullptr, 5s);
  EXPECT_TRUE(conn.has_value()) << conn.error();
  return std::move(*conn);
}

// Reads until `done(heard)` or the time is up.
template <class Done>
Heard listen(KiwiConnection& conn, Done done, std::chrono::milliseconds limit = 10s,
             const std::function<void(const Heard&)>& each = nullptr) {
  Heard heard;
  const auto deadline = Clock::now() + limit;
  // Running out of time is not a failure here: the caller gets what has arrived and has to check
  // that it is enough. Some tests rely on this to show that nothing comes.
  while (!done(heard) && Clock::now() < deadline) {
    auto got = corvid::receiver::kiwi_read(conn);
    if (!got) {
      // A read error does fail the test, but what was heard before it is still returned.
      ADD_FAILURE() << got.error();
      break;
    }
    // Nothing arrived in this read; go round again to check the deadline.
    if (!got->has_value()) continue;
    const auto& data = (*got)->data;
    if (data.starts_with("MSG")) heard.msgs.push_back(corvid::receiver::kiwi_msg_text(data.substr(3)));
    if (data.starts_with("SND")) heard.snd.push_back(parse_snd(data));
    if (data.starts_with("W/F")) heard.wf.push_back(data);
    // Called after every message, on the test's own thread, so a test can act on the simulator
    // while the stream is running.
    if (each) each(heard);
  }
  return heard;
}

// A clip whose every sample tells its own position.
std::vector<int16_t> ramp(std::size_t n) {
  std::vector<int16_t> v(n);
  // Values repeat only after 30000 samples, which stays below the int16_t maximum of 32767.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i % 30000);
  return v;
}

std::vector<int16_t> joined(const std::vector<SndFrame>& frames) {
  std::vector<int16_t> all;
  for (const auto& f : frames) all.insert(all.end(), f.samples.begin(), f.samples.end());
  return all;
}

// The 2000 samples fill three frames of 512 and leave 464 for the fourth. Joining the frames has
// to give back the clip sample for sample, with sequence numbers from 0.
TEST(KiwiSimStreaming, PlaysTheClipOnceInRealTimeAfterTheLogin) {
  KiwiSimOptions options;
  options.audio.emplace();
  options.audio->samples = ramp(2000);
  options.audio->loop = false;
  options.sound_greeting = KiwiSim::greeting(12000);
  KiwiSim sim(options);
  auto conn = connect(sim, "SND");
  // Taken after connecting, when the simulator may already have begun to play. The bound below is
  // therefore 110 ms and not the full 128 ms of three frame periods.
  const auto start = Clock::now();
  auto heard = listen(conn, [](const Heard& h) { return joined(h.snd).size() >= 2000; });
  // Nothing more comes after the last frame of an unlooped clip.
  const auto more = listen(conn, [](const Heard& h) { return !h.snd.empty(); }, 300ms);

  EXPECT_EQ(heard.msgs, (std::vector<std::string>{"badp=0", "audio_rate=12000 sample_rate=12000.000",
                                                  "bandwidth=30000000"}));
  ASSERT_EQ(heard.snd.size(), 4u);
  EXPECT_TRUE(more.snd.empty());
  EXPECT_EQ(joined(heard.snd), options.audio->samples);
  for (std::size_t i = 0; i < heard.snd.size(); ++i) {
    EXPECT_EQ(heard.snd[i].seq, i);
    EXPECT_EQ(heard.snd[i].samples.size(), i < 3 ? 512u : 464u);
    EXPECT_EQ(heard.snd[i].smeter, KiwiSim::smeter_of(heard.snd[i].samples));
  }
  // Three frame periods of 512 / 12000 s lie between the login and the last frame (the client's
  // view of the gaps between frames is blurred by its own reading, so only this bound is firm).
  EXPECT_GE(heard.snd.back().at - start, 110ms);
  // The counters rise just after each send; the extra 300 ms of listening gives them time to
  // settle.
  EXPECT_EQ(sim.frames_streamed(), 4u);
  EXPECT_EQ(sim.samples_streamed(), 2000u);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The clip lasts 0.25 s and is aligned to 1 s, so each pass should take 12000 samples: 3000 of the
// clip and 9000 of silence.
TEST(KiwiSimStreaming, AlignedClipStartsOnWallClockMultiples) {
  KiwiSimOptions options;
  options.audio.emplace();
  // A constant that is not zero tells the clip from the silence around it.
  options.audio->samples = std::vector<int16_t>(3000, 1000);
  options.audio->align_s = 1.0;
  KiwiSim sim(options);
  const double before_login = wall_seconds();
  auto conn = connect(sim, "SND");
  double after_login = 0.0;
  const auto heard = listen(
      conn, [](const Heard& h) { return joined(h.snd).size() >= 2 * 12000 + 3000; }, 10s,
      [&](const Heard& h) {
        if (after_login == 0.0 && !h.msgs.empty()) after_login = wall_seconds();
      });
  const auto got = joined(heard.snd);
  // Enough for the worst case: up to 12000 samples of leading silence, a whole pass of 12000 and
  // the 3000 clip samples of the next pass.
  ASSERT_GE(got.size(), 2u * 12000 + 3000);
  const auto first = static_cast<std::size_t>(std::find(got.begin(), got.end(), 1000) - got.begin());
  ASSERT_LT(first, 12000u);  // silence until the next whole second
  // The simulator read the clock between the two instants: the clip begins on a whole second.
  const double earliest = before_login + first / 12000.0 - 0.001;
  const double latest = after_login + first / 12000.0 + 0.001;
  // Holds when a whole second lies between the two bounds: for 99.98 and 100.02 the ceiling is
  // 100, which fits; for 100.1 and 100.2 it is 101, which does not. The 0.001 s on each side
  // absorbs rounding.
  EXPECT_LE(std::ceil(earliest), latest) << earliest << " " << latest;
  // Every pass starts a whole second after the one before, silence in between.
  for (std::size_t i = 0; i < 12000 + 3000 && first + i < got.size(); ++i) {
    ASSERT_EQ(got[first + i], i % 12000 < 3000 ? 1000 : 0) << i;
  }
}

// A clip of 700 samples does not divide into frames of 512, so the clip's end falls inside frames
// and the wrap is tested there. Speed 4 shortens a frame period to about 10.7 ms.
TEST(KiwiSimStreaming, LoopsSkipsFramesAndJumpsSequence) {
  KiwiSimOptions options;
  options.audio.emplace();
  options.audio->samples = ramp(700);
  options.audio->speed = 4.0;
  KiwiSim sim(options);
  auto conn = connect(sim, "SND");
  bool skipped = false;
  bool jumped = false;
  // Until two frames after the counter went round.
  const auto done = [](const Heard& h) {
    // A sequence number lower than the one before marks the wrap to 0; `i + 2` asks for two more
    // frames behind it.
    for (std::size_t i = 1; i + 2 < h.snd.size(); ++i) {
      if (h.snd[i].seq < h.snd[i - 1].seq) return true;
    }
    return false;
  };
  const auto heard = listen(conn, done, 20s, [&](const Heard& h) {
    // Orders given between frames apply to the frames still to come.
    if (h.snd.size() == 2 && !skipped) {
      // Frames may still go out before the simulator takes this order, so the test cannot know
      // which two will be missing. It looks for the gap afterwards.
      sim.skip_frames(2);
      skipped = true;
    }
    if (h.snd.size() == 6 && !jumped) {
      // Two below the wrap: the frames are then numbered 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and so on.
      sim.set_sequence(0xFFFFFFFEu);
      jumped = true;
    }
  });
  ASSERT_TRUE(done(heard));
  // The frame's audio starts where its place in the stream says, wrapping around the clip; a
  // frame lost on the way takes its audio with it, a sequence jump does not.
  uint64_t position = 0;
  int losses = 0;
  int jumps = 0;
  for (std::size_t i = 0; i < heard.snd.size(); ++i) {
    const auto& f = heard.snd[i];
    // Number 0 may appear only on the very first frame and right after 0xFFFFFFFF.
    EXPECT_EQ(f.seq == 0, i == 0 || heard.snd[i - 1].seq == 0xFFFFFFFFu) << i;
    if (i > 0) {
      // Unsigned arithmetic makes the wrap an ordinary step: 0 - 0xFFFFFFFF is 1.
      const uint32_t gap = f.seq - heard.snd[i - 1].seq;
      if (f.seq == 0xFFFFFFFEu) {
        ++jumps;
      } else if (gap == 3) {
        ++losses;
        // Two lost frames raise the number by 3 instead of 1, and their 1024 samples are missing
        // from what the client hears.
        position += 2 * 512;
      } else {
        EXPECT_EQ(gap, 1u) << "frame " << i;
      }
    }
    ASSERT_EQ(f.samples.size(), 512u);
    for (std::size_t k = 0; k < f.samples.size(); ++k) {
      // The second frame starts at position 512, so its sample 188 is the clip's sample 0 again.
      ASSERT_EQ(f.samples[k], static_cast<int16_t>((position + k) % 700)) << "frame " << i;
    }
    position += 512;
  }
  EXPECT_EQ(losses, 1);
  EXPECT_EQ(jumps, 1);
}

// A refused login must keep both kinds of stream silent, although audio and waterfall are
// configured.
TEST(KiwiSimStreaming, NothingStreamsWithoutAnAcceptedLogin) {
  KiwiSimOptions options;
  options.auth_reply = "badp=1";
  options.audio.emplace();
  options.audio->samples = ramp(4000);
  options.wf_interval = 10ms;
  KiwiSim sim(options);
  auto snd = connect(sim, "SND");
  auto wf = connect(sim, "W/F");
  // Never satisfied, so each listen lasts its full time. In the first 400 ms alone about nine
  // sound frames and forty waterfall lines would have been due.
  const auto never = [](const Heard&) { return false; };
  const auto a = listen(snd, never, 400ms);
  const auto b = listen(wf, never, 100ms);
  // Only the refusal arrives: the sound greeting is held back as well.
  EXPECT_EQ(a.msgs, std::vector<std::string>{"badp=1"});
  EXPECT_TRUE(a.snd.empty());
  EXPECT_TRUE(b.wf.empty());
  EXPECT_EQ(sim.frames_streamed(), 0u);
}

TEST(KiwiSimStreaming, WaterfallAtASteadyPace) {
  KiwiSimOptions options;
  options.wf_interval = 20ms;
  options.wf_bins = 256;
  KiwiSim sim(options);
  auto wf = connect(sim, "W/F");
  const auto start = Clock::now();
  const auto heard = listen(wf, [](const Heard& h) { return h.wf.size() >= 6; });
  const auto took = Clock::now() - start;
  ASSERT_EQ(heard.wf.size(), 6u);
  EXPECT_GE(took, 90ms);  // the first frame comes at once, five periods later the sixth
  EXPECT_EQ(heard.msgs, std::vector<std::string>{"badp=0"});  // no sound greeting here
  for (std::size_t i = 0; i < heard.wf.size(); ++i) {
    // 15 header bytes and one byte per bin.
    EXPECT_EQ(heard.wf[i].size(), 15u + 256u);
    // Byte 4 is the lowest byte of the sequence number, which is enough to tell six frames apart.
    EXPECT_EQ(static_cast<uint8_t>(heard.wf[i][4]), i);
  }
}

TEST(KiwiSimStreaming, RecordsTuningAndReportsWhatHappens) {
  // The log callback runs on the simulator's session thread, hence the mutex. Both objects are
  // declared before `sim`, so they still exist when its destructor waits for that thread.
  std::mutex mu;
  std::vector<std::string> log;
  KiwiSimOptions options;
  options.on_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    log.emplace_back(line);
  };
  KiwiSim sim(options);
  {
    auto conn = connect(sim, "SND");
    EXPECT_EQ(sim.tuning(), std::nullopt);
    // The second text has a low_cut that is not a number, so it must be recorded as a command
    // without changing the tuning or being logged as one.
    for (const char* text : {"SET mod=cw low_cut=300 high_cut=700 freq=14074.000",
                             "SET mod=usb low_cut=x high_cut=3000 freq=7074.000", "SET keepalive"}) {
      ASSERT_TRUE(corvid::receiver::kiwi_send(conn, nullptr, text));
    }
    // The three texts above and the login that was sent while connecting.
    ASSERT_TRUE(sim.wait_for([](const auto& c) { return c.size() == 4; }, 5s));
    conn.close();
  }
  // Read after the connection was closed: the tuning belongs to the simulator, not to the stream.
  EXPECT_EQ(sim.tuning(), (corvid::testing::KiwiTuning{"cw", 300, 700, 14074.0}));
  // The simulator notices the closed connection on its own thread, so its end is polled for, 2 s
  // at most.
  for (int i = 0; i < 100 && sim.open_streams("SND") > 0; ++i) std::this_thread::sleep_for(20ms);
  // Declared after `sim` and therefore released before the simulator is destroyed; a session
  // thread that still wants to log is not blocked while the destructor waits for it.
  std::lock_guard lock(mu);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(std::regex_match(log[0], std::regex("SND stream opened \\(/kiwi/[0-9]+/SND\\)")));
  EXPECT_EQ(log[1], "SND login answered: badp=0");
  EXPECT_EQ(log[2], "SND tuned to 14074.000 kHz, cw 300..700 Hz");
  EXPECT_EQ(log[3], "SND stream ended");
}

// ---- the program --------------------------------------------------------------------------------

struct TempWav {
  // The process id keeps test processes running side by side from sharing a file. Within one
  // process the name is the same each time, so only one TempWav may exist at once.
  std::filesystem::path path;
  explicit TempWav(uint32_t rate, const std::vector<int16_t>& samples)
      : path(std::filesystem::temp_directory_path() /
             ("kiwisim-test-" + std::to_string(::getpid()) + ".wav")) {
    EXPECT_TRUE(corvid::rxbench::write_wav(path.string(), rate, samples));
  }
  ~TempWav() { std::filesystem::remove(path); }
};

TEST(KiwiSimProgram, ServesTheWavFileUntilStopped) {
  std::vector<int16_t> clip(1500);
  // Runs from -700 to 799, so each sample is unique and negative values are covered as well.
  std::iota(clip.begin(), clip.end(), int16_t{-700});
  TempWav wav(8000, clip);
  // Port 0 lets the system choose a free port; the real number is read from the program's first
  // line on stderr.
  corvid::testing::BackgroundProcess sim(KIWISIM_EXE, {"0", wav.path.string()});
  const auto ready = sim.stderr_line(20s);
  ASSERT_TRUE(ready.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*ready, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+), playing .*kiwisim-test")))
      << *ready;
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));

  auto conn = corvid::receiver::kiwi_connect_to("127.0.0.1", port, "SND", "", nullptr, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  const auto heard = listen(*conn, [](const Heard& h) { return joined(h.snd).size() >= 3000; });
  // The first message is the login reply, the second the rate.
  ASSERT_GE(heard.msgs.size(), 2u);
  EXPECT_EQ(heard.msgs[1], "audio_rate=8000 sample_rate=8000.000");  // the file's own rate
  const auto got = joined(heard.snd);
  ASSERT_GE(got.size(), 3000u);
  // 3000 samples are two passes of the clip. They must match exactly, although the program
  // converts the file to float and back to 16 bits.
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(got[i], clip[i % clip.size()]) << i;  // looped
  conn->close();

  // Being told to stop is the normal way to end, so the exit status is 0.
  EXPECT_EQ(sim.stop(SIGTERM), 0);
}

TEST(KiwiSimProgram, RefusesBadArguments) {
  // Above 65535, the highest port number.
  const auto bad_port = corvid::testing::run_process(KIWISIM_EXE, {"80000"});
  EXPECT_EQ(bad_port.status, 1);
  EXPECT_NE(bad_port.err.find("not a port number: 80000"), std::string::npos) << bad_port.err;
  const auto no_file = corvid::testing::run_process(KIWISIM_EXE, {"0", "/nonexistent/x.wav"});
  EXPECT_EQ(no_file.status, 1);
  EXPECT_EQ(no_file.err, "kiwisim: wav: No such file or directory\n");

  // A readable file, so that only the third argument can be the reason for a refusal.
  TempWav wav(8000, std::vector<int16_t>(800, 100));
  // A zero interval, a value that is no number, and a word that merely begins with "align".
  for (const char* align : {"align=0", "align=x", "aligned"}) {
    const auto bad_align = corvid::testing::run_process(KIWISIM_EXE, {"0", wav.path.string(), align});
    EXPECT_EQ(bad_align.status, 1);
    EXPECT_NE(bad_align.err.find(std::string("not align or align=<seconds>: ") + align), std::string::npos)
        << bad_align.err;
  }
  struct Case {
    const char* arg;
    const char* says;
  };
  // A bare "align" takes the default of 15 s; a fractional number of seconds is accepted too.
  for (const auto& c : {Case{"align", ", each pass from a multiple of 15 s"},
                        Case{"align=7.5", ", each pass from a multiple of 7.5 s"}}) {
    corvid::testing::BackgroundProcess sim(KIWISIM_EXE, {"0", wav.path.string(), c.arg});
    const auto ready = sim.stderr_line(20s);
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(ready->ends_with(c.says)) << *ready;
    EXPECT_EQ(sim.stop(SIGTERM), 0);
  }
}

}  // namespace
