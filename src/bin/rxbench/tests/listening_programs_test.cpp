// The listening forms, record and owrx run as the program against simulated receivers: what they
// decode, record and draw, how signals and full files end them, and OpenWebRX's retune schedule.
#include "corvid/ft8/ft8.hpp"
#include "corvid/openwebrx/decimator4.hpp"
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/process.hpp"
#include "corvid/testing/test_cert.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiwi_listen.hpp"
#include "program_support.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rx = corvid::rxbench;
using rxbench_tests::Bytes;
using rxbench_tests::Folder;
using rxbench_tests::WavHeader;
using rxbench_tests::fixture;
using rxbench_tests::header_of;
using rxbench_tests::mean_difference;
using rxbench_tests::read_bytes;
using rxbench_tests::rxbench;
using rxbench_tests::without_time;

namespace {

// A simulated KiwiSDR on loopback playing `audio` at `speed` times real time.
corvid::testing::KiwiSimOptions kiwi_playing(const std::vector<float>& audio, uint32_t rate, double speed,
                                             bool loop = false) {
  auto options = corvid::testing::KiwiSim::playing(corvid::testing::to_pcm16(audio), rate);
  options.audio->speed = speed;
  options.audio->loop = loop;
  return options;
}

struct PrintedDecode {
  std::string utc;
  double freq = 0.0;
  std::string text;
};

// The decode lines of the listening forms: "hhmmss snr dt freq  text".
std::vector<PrintedDecode> printed_decodes(const std::string& out) {
  static const std::regex line(R"((\d{6}) +[+-]\d+\.\d +[+-]\d+\.\d\d +(\d+\.\d)  (.*))");
  std::vector<PrintedDecode> decodes;
  std::istringstream in(out);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) decodes.push_back({m[1], std::stod(m[2]), m[3]});
  }
  return decodes;
}

}  // namespace

TEST(Program, ListeningFormPrintsEveryFt8DecodeOfACrowdedSlot) {
  const auto slot = fixture("ft8/ft8sim_crowded.wav");
  const auto decode_start = std::chrono::steady_clock::now();
  const auto offline = corvid::ft8::decode(slot.samples, slot.rate, false);
  const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - decode_start).count();
  ASSERT_GE(offline.size(), 12u);

  auto options = kiwi_playing(slot.samples, slot.rate, 1.0, true);
  options.audio->align_s = 15.0;  // the recording is one slot: every pass starts on a slot boundary
  corvid::testing::KiwiSim sim(options);
  // Listen through the first whole slot after the login and its decode: the same decode as the
  // one above, which shows how fast this build on this machine is (a sanitizer build is many
  // times slower), with room for the program's other threads.
  const double decode_room = std::max(20.0, 6.0 * decode_s);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double first_slot = 15.0 * std::ceil((now + 1.0) / 15.0);
  const auto seconds = static_cast<int>(std::ceil(first_slot - now + decode_room));
  Folder dir;
  const auto r = rxbench({"127.0.0.1", std::to_string(sim.port()), "14074", std::to_string(seconds)},
                             dir.path().string(), std::chrono::seconds(seconds + 30));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto live = printed_decodes(r.out);
  for (const auto& want : offline) {
    const auto found = std::find_if(live.begin(), live.end(), [&](const PrintedDecode& d) { return d.text == want.text; });
    ASSERT_NE(found, live.end()) << want.text << "\n" << r.out;
    EXPECT_NEAR(found->freq, want.freq, 1.0) << want.text;
    EXPECT_EQ(std::stoi(found->utc.substr(4)) % 15, 0) << found->utc;  // stamped with its slot start
  }
  // Status lines show only when a half-second status meets the first three of each hundred audio
  // chunks, which depends on the phase between the two; any that did show has the printer's form.
  static const std::regex status_line(R"re( *\d+\.\ds status: "(receiving|stopped)" smeter=\S+)re");
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    if (line.find(" status: ") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, status_line)) << line;
    }
  }
}

TEST(Program, RecordWithAprsPrintsPacketsAsTheFileCommandDoes) {
  const auto packets = fixture("aprs/gen_packets_12000.wav");
  corvid::testing::KiwiSim sim(kiwi_playing(packets.samples, packets.rate, 2.0));
  Folder dir;
  const auto r = rxbench({"record", "127.0.0.1", std::to_string(sim.port()), "144800", "nbfm", "-6000",
                              "6000", "5", "aprs.wav", "aprs"},
                             dir.path().string(), std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto file = rxbench({"aprs", std::string(CORVID_FIXTURES_DIR) + "/aprs/gen_packets_12000.wav"});
  // Line by line the same, but for the time column: seconds of the session, not of the file.
  EXPECT_EQ(without_time(r.out), without_time(file.out));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^ +[0-9]+\\.[0-9]s ")) ) << r.out;
  EXPECT_NE(r.err.find("wrote aprs.wav: "), std::string::npos) << r.err;
}

TEST(Program, ListeningFormWritesLivePictures) {
  corvid::testing::FaxTxOptions fax;
  fax.phasing_s = 4.0;
  fax.black_after_s = 1.0;
  const auto card = corvid::testing::sstv_test_card(320, 240);
  struct Case {
    const char* decoder;
    std::vector<float> audio;
    const char* file;
    const char* header;  // of the picture file, up to its size
    std::size_t pixel_bytes;
  };
  const std::vector<Case> cases{
      {"sstv", corvid::testing::sstv_transmit("Robot 36", card, 12000), "sstv.1.ppm", "P6\n320 240\n255\n",
       320 * 240 * 3},
      {"fax", corvid::testing::fax_transmit(corvid::testing::fax_test_chart(20), 12000, fax), "fax.1.pgm",
       "P5\n1810 ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoder);
    corvid::testing::KiwiSim sim(kiwi_playing(c.audio, 12000, 4.0));
    Folder dir;
    const auto seconds = static_cast<int>(std::ceil(c.audio.size() / 12000.0 / 4.0)) + 3;
    const auto r = rxbench({"127.0.0.1", std::to_string(sim.port()), "14230", std::to_string(seconds), c.decoder},
                               dir.path().string(), std::chrono::seconds(seconds + 30));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\n +[0-9.]+s picture 1 start\n"))) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\n +[0-9.]+s picture 1 done, [0-9]+ lines\n"))) << r.err;
    EXPECT_NE(r.err.find(std::string("wrote ") + c.file + " ("), std::string::npos) << r.err;
    const auto image = read_bytes(dir.file(c.file));
    const std::string text(image.begin(), image.end());
    ASSERT_TRUE(text.starts_with(c.header)) << text.substr(0, 20);
    if (c.pixel_bytes > 0) {
      ASSERT_EQ(image.size(), std::string_view(c.header).size() + c.pixel_bytes);
      // The picture sent: Robot 36 smears the card's hard edges over a few pixels (about 25 per
      // colour value on average), where a wrong picture differs by about 100.
      EXPECT_LT(mean_difference(image, std::string_view(c.header).size(), card), 35.0);
    }
  }
}

namespace {

// A clip whose samples all differ, so that a recording shows exactly which part of it arrived.
corvid::testing::KiwiAudio ramp_clip(int samples, double speed) {
  corvid::testing::KiwiAudio clip;
  for (int i = 0; i < samples; ++i) clip.samples.push_back(static_cast<int16_t>((i * 37) % 65536 - 32768));
  clip.loop = false;
  clip.speed = speed;
  return clip;
}

// Checks that `path` is a complete WAV file at 12000 Hz whose header describes exactly its
// `count` samples, and that those are the first `count` samples served.
void expect_recording_of(const std::string& path, const std::vector<int16_t>& served, std::size_t count) {
  const Bytes file = read_bytes(path);
  ASSERT_EQ(file.size(), 44 + 2 * count);
  const auto data = static_cast<uint32_t>(2 * count);
  EXPECT_EQ(header_of(file), (WavHeader{12000, data + 36, data}));
  const auto wav = rx::read_wav(file);
  ASSERT_TRUE(wav.has_value());
  ASSERT_LE(count, served.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Served as s / 32768, delivered as trunc(x * 32767).
    const float x = static_cast<float>(served[i]) / 32768.0f;
    const auto want = static_cast<int16_t>(std::trunc(x * 32767.0f));
    ASSERT_EQ(static_cast<int16_t>(std::lround(wav->samples[i] * 32768.0f)), want) << i;
  }
}

std::vector<std::string> record_args(uint16_t port, const std::string& seconds, const std::string& out) {
  return {"record", "127.0.0.1", std::to_string(port), "14074", "cw", "300", "700", seconds, out};
}

}  // namespace

TEST(Program, RecordWritesTheServedAudio) {
  corvid::testing::KiwiSimOptions options;
  options.audio = ramp_clip(6000, 4.0);  // half a second of audio arrives within the first second
  corvid::testing::KiwiSim sim(options);
  Folder dir;
  const auto out = dir.file("out.wav");
  const auto r = rxbench(record_args(sim.port(), "2", out));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" audio chunk #1 rate=12000\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fmt::format("wrote {}: 6000 samples at 12000 Hz\n", out)), std::string::npos) << r.err;
  expect_recording_of(out, options.audio->samples, 6000);
}

// The output is created before connecting: a path that cannot be written fails at once instead
// of after the whole time, and no server is bothered.
TEST(Program, RecordingCommandsRefuseAnUnwritableOutputBeforeListening) {
  corvid::testing::KiwiSim kiwi;
  corvid::testing::OwrxSim owrx;
  Folder dir;
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing/out.wav"), "No such file or directory"},
      {dir.path().string(), "Is a directory"},
      {"", "No such file or directory"},
  };
  for (const bool openwebrx : {false, true}) {
    for (const auto& [path, reason] : cases) {
      // owrx takes an empty name as "no recording", so it only sees the other two.
      if (openwebrx && path.empty()) continue;
      SCOPED_TRACE(fmt::format("{} {}", openwebrx ? "owrx" : "record", path));
      const auto r = rxbench(openwebrx ? std::vector<std::string>{"owrx", fmt::format("http://127.0.0.1:{}/", owrx.port()),
                                                                  "145500", "nbfm", "600", path}
                                       : record_args(kiwi.port(), "600", path));
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, fmt::format("write wav: {} ({})\n", reason, path));
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_TRUE(kiwi.targets().empty());
  EXPECT_TRUE(owrx.targets().empty());
}

// Ctrl-C or a service manager's stop in the middle of a listening command: the receiver stops,
// the recording holds everything received until then, and the status says which signal it was.
TEST(Program, SignalsEndListeningAndKeepWhatWasRecorded) {
  struct Case {
    int signal;
    bool record;
    int status;
    const char* trace;
  };
  const Case cases[] = {
      {SIGINT, true, 130, "stopped by SIGINT"},
      {SIGTERM, true, 143, "stopped by SIGTERM"},
      {SIGINT, false, 130, "stopped by SIGINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.trace, c.record ? "record" : "listening form"));
    corvid::testing::KiwiSimOptions options;
    options.audio = ramp_clip(120000, 1.0);  // 10 s, more than the test waits
    corvid::testing::KiwiSim sim(options);
    Folder dir;
    const auto out = dir.file("rec.wav");
    const auto port = std::to_string(sim.port());
    corvid::testing::BackgroundProcess program(
        RXBENCH_EXE, c.record ? record_args(sim.port(), "600", out)
                              : std::vector<std::string>{"127.0.0.1", port, "14074", "600"});
    std::optional<std::string> line;
    while ((line = program.stderr_line(std::chrono::seconds(10))) && line->find("audio chunk #1") == std::string::npos) {
    }
    ASSERT_TRUE(line.has_value()) << "no audio arrived";
    // Mid-way: a second of audio has been sent.
    for (int i = 0; i < 500 && sim.samples_streamed() < 12000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(program.stop(c.signal), c.status);
    std::string rest;
    while ((line = program.stderr_line(std::chrono::seconds(1)))) rest += *line + "\n";
    EXPECT_NE(rest.find(c.trace), std::string::npos) << rest;
    if (!c.record) continue;
    std::smatch wrote;
    ASSERT_TRUE(std::regex_search(rest, wrote, std::regex("wrote " + out + ": ([0-9]+) samples at 12000 Hz\n")))
        << rest;
    const std::size_t count = std::stoul(wrote[1]);
    // The server has sent a second; what is still on its way to the program (a sanitizer build
    // processes it slowly) is not in the file, so half of it is the bound.
    EXPECT_GE(count, 6000u);
    EXPECT_LE(count, sim.samples_streamed());
    expect_recording_of(out, options.audio->samples, count);
  }
}

// The file is the bound of a recording: once it holds all it can, listening ends with a complete
// file and a line that says so. (The real bound is 4 GiB; the session takes a smaller one here.)
TEST(Program, RecordStopsWhenItsFileIsFull) {
  corvid::testing::KiwiSimOptions options;
  options.audio = ramp_clip(24000, 4.0);
  corvid::testing::KiwiSim sim(options);
  Folder dir;
  const auto out = dir.file("full.wav");
  corvid::receiver::StartParams params;
  params.host = "127.0.0.1";
  params.port = sim.port();
  params.freq_khz = 14074.0;
  params.mode = "cw";
  params.lo_cut = 300;
  params.hi_cut = 700;
  params.audio = true;
  // The session blocks SIGINT and SIGTERM in this process; later tests and their children get
  // the mask back.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const int status = rx::listen_kiwi(params, 600, rx::Recording{out, 20000});
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string err = ::testing::internal::GetCapturedStderr();
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  EXPECT_EQ(status, 0) << err;
  EXPECT_LT(took, std::chrono::seconds(60));  // ended by the full file, not by its 600 s
  EXPECT_NE(err.find(out + " is full (20000 bytes of audio, the most a WAV file holds): recording stopped\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("wrote " + out + ": 10000 samples at 12000 Hz\n"), std::string::npos) << err;
  expect_recording_of(out, options.audio->samples, 10000);
}

TEST(Program, ListeningFormTracesAudioAndStatus) {
  corvid::testing::KiwiAudio clip;
  clip.samples.assign(12000, 1000);
  corvid::testing::KiwiSimOptions options;
  options.audio = clip;
  corvid::testing::KiwiSim sim(options);
  const auto r = rxbench({"127.0.0.1", std::to_string(sim.port()), "7074", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" *[0-9]+\\.[0-9]s audio chunk #1 rate=12000\n"))) << r.err;
  EXPECT_TRUE(sim.wait_for([](const auto& c) {
    for (const auto& cmd : c) {
      if (cmd.text == "SET mod=usb low_cut=200 high_cut=3000 freq=7074.000") return true;
    }
    return false;
  }, std::chrono::seconds(1)));
}

// ---- owrx ------------------------------------------------------------------------------------

namespace {

using corvid::testing::OwrxSim;
using corvid::testing::OwrxSimOptions;

corvid::testing::RunResult rxbench_trusting(const std::vector<std::string>& args, const std::string& cert_file) {
  corvid::testing::RunOptions options;
  options.env = {{"SSL_CERT_FILE", cert_file}};
  options.unset_env = {"SSL_CERT_DIR", "OWRX_DEBUG", "OWRX_WFDEBUG"};
  options.timeout = std::chrono::seconds(60);
  return corvid::testing::run_process(RXBENCH_EXE, args, options);
}

std::string owrx_url(const OwrxSim& sim) { return fmt::format("http://127.0.0.1:{}/", sim.port()); }

// A tone rising from 300 to 4000 Hz: no stretch of it looks like another, so a slip or a gap shows.
std::vector<float> rising_tone(double rate, double seconds) {
  std::vector<float> out;
  const auto n = static_cast<std::size_t>(rate * seconds);
  const double sweep = (4000.0 - 300.0) / seconds;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    out.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (300.0 * t + sweep * t * t / 2.0))));
  }
  return out;
}

// What the receiver records of 48 kHz samples: the low-pass to 12 kHz, written as trunc(x * 32767).
std::vector<int16_t> recorded_from(const std::vector<int16_t>& served) {
  corvid::openwebrx::Decimator4 decimator;
  std::vector<float> filtered;
  decimator.process(served, filtered);
  std::vector<int16_t> out;
  for (float x : filtered) out.push_back(static_cast<int16_t>(std::clamp(std::trunc(x * 32767.0f), -32768.0f, 32767.0f)));
  return out;
}

double correlation(const std::vector<int16_t>& a, const std::vector<float>& b) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += a[i] * double(b[i]);
    aa += a[i] * double(a[i]);
    bb += double(b[i]) * double(b[i]);
  }
  return ab / std::sqrt(aa * bb);
}

// A receiver that plays `clip` once at twice real time: all of 1.5 s within the first second.
OwrxSimOptions playing_once(const std::vector<float>& clip, bool adpcm) {
  corvid::testing::OwrxSimAudio once;
  once.samples = clip;
  once.loop = false;
  once.speed = 2.0;
  OwrxSimOptions options;
  options.audio_adpcm = adpcm;
  options.audio = std::move(once);
  return options;
}

}  // namespace

TEST(Program, OwrxRecordsTheServedAudio) {
  const auto clip = rising_tone(48000.0, 1.5);
  const auto want = recorded_from(corvid::testing::to_pcm16(clip));
  ASSERT_EQ(want.size(), 18000u);
  const corvid::testing::TestCertificate cert({"localhost"}, {"127.0.0.1"});
  for (const bool adpcm : {false, true}) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(fmt::format("{} audio over {}", adpcm ? "ADPCM" : "raw", tls ? "wss" : "ws"));
      OwrxSimOptions options = playing_once(clip, adpcm);
      if (tls) options.tls = corvid::testing::OwrxSimTls{0, cert.cert_pem(), cert.key_pem()};
      OwrxSim sim(options);
      const std::string url = tls ? fmt::format("https://localhost:{}/", sim.tls_port()) : owrx_url(sim);
      Folder dir;
      const auto out = dir.file("owrx.wav");
      const auto r = rxbench_trusting({"owrx", url, "145500", "nbfm", "3", out}, cert.cert_file());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("audio: 18000 samples in 3 s → 6000 Hz (reported 12000)\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(fmt::format("wrote {}\n", out)), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("rx:error"), std::string::npos) << r.err;

      const auto wav = rx::read_wav(read_bytes(out));
      ASSERT_TRUE(wav.has_value());
      EXPECT_EQ(wav->rate, 12000u);
      ASSERT_EQ(wav->samples.size(), want.size());  // every sample, none twice
      if (adpcm) {
        EXPECT_GT(correlation(want, wav->samples), 0.995);
      } else {
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(static_cast<int16_t>(std::lround(wav->samples[i] * 32768.0f)), want[i]) << i;
        }
      }
    }
  }
}

// owrx waits in two parts around its retune; a signal in the first ends it without retuning, and
// the capture is written and summed up over the time actually listened.
TEST(Program, OwrxSignalEndsTheWaitAndWritesTheCapture) {
  const auto clip = rising_tone(48000.0, 1.5);
  const auto want = recorded_from(corvid::testing::to_pcm16(clip));
  OwrxSim sim(playing_once(clip, false));
  Folder dir;
  const auto out = dir.file("owrx.wav");
  corvid::testing::BackgroundProcess program(RXBENCH_EXE,
                                             {"owrx", owrx_url(sim), "145500", "nbfm", "600", out, "then=7100:usb:300"});
  std::optional<std::string> line;
  while ((line = program.stderr_line(std::chrono::seconds(10))) && line->find("status:") == std::string::npos) {
  }
  ASSERT_TRUE(line.has_value()) << "no status";
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the clip takes 0.75 s
  EXPECT_EQ(program.stop(SIGTERM), 143);
  std::string rest;
  while ((line = program.stderr_line(std::chrono::seconds(1)))) rest += *line + "\n";
  EXPECT_NE(rest.find("stopped by SIGTERM\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find(">>> retune"), std::string::npos) << rest;
  EXPECT_NE(rest.find(fmt::format("wrote {}\n", out)), std::string::npos) << rest;
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(rest, summary, std::regex("audio: ([0-9]+) samples in [0-9]+\\.[0-9] s → [0-9]+ Hz \\(reported 12000\\)\n")))
      << rest;
  const std::size_t count = std::stoul(summary[1]);
  const auto wav = rx::read_wav(read_bytes(out));
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->samples.size(), count);
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, want.size());
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(static_cast<int16_t>(std::lround(wav->samples[i] * 32768.0f)), want[i]) << i;
  }
}

TEST(Program, OwrxRetuneScheduleSwitchesTheServersProfile) {
  OwrxSimOptions options;
  options.audio.emplace();
  options.audio->samples.assign(48000, 0.1f);
  options.wf_interval = std::chrono::milliseconds(100);
  OwrxSim sim(options);
  // The switch to 2 m at the start holds the next one off for 3 s: the retune after 2 s waits.
  const auto r = rxbench({"owrx", owrx_url(sim), "145500", "nbfm", "4", "", "then=7100:lsb:2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\n +2\.[0-9]s >>> retune to 7100 kHz lsb\n)"))) << r.err;
  EXPECT_NE(r.err.find(R"( rx:msg: "CLIENT DE SERVER server=openwebrx version=1.2.2")"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" wf #1 cf=145262.5 span=1875.0\n"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(s status: "receiving" rate=12000 smeter=[-0-9.e]+ ranges=\[\[6972\.0,7228\.0\],\[143800\.0,146200\.0\]\]\n)")))
      << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\naudio: [0-9]+ samples in 4 s → [0-9]+ Hz \(reported 12000\)\n$)")))
      << r.err;

  EXPECT_EQ(sim.active_profile(), "sim|40m");
  const auto dsp = sim.dsp();
  EXPECT_EQ(dsp.mod, "lsb");
  EXPECT_EQ(dsp.offset_freq, 0);
  EXPECT_EQ(dsp.low_cut, -3000);
  EXPECT_EQ(dsp.high_cut, -200);
  EXPECT_EQ(dsp.starts, 2u);  // once in 2 m, once after the switch to 40 m
  std::vector<std::string> selected;
  for (const auto& text : sim.received()) {
    if (text.find("selectprofile") != std::string::npos) selected.push_back(text);
  }
  EXPECT_EQ(selected, (std::vector<std::string>{R"({"params":{"profile":"sim|2m"},"type":"selectprofile"})",
                                                R"({"params":{"profile":"sim|40m"},"type":"selectprofile"})"}));
}

TEST(Program, OwrxConnectionThatEndsBeforeTheRetuneEndsTheCommand) {
  OwrxSimOptions options;
  options.close_after_greeting = corvid::testing::OwrxSimClose{};
  OwrxSim sim(options);
  const auto r = rxbench({"owrx", owrx_url(sim), "145500", "nbfm", "30", "", "then=::20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("rx:error: \"OpenWebRX refused: 127.0.0.1:{} closed the connection at once\"\n",
                                   sim.port())),
            std::string::npos)
      << r.err;
  // Ended at once: no retune of a connection that is gone, and the rate over the time listened.
  EXPECT_EQ(r.err.find(">>> retune"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(s connection ended\naudio: 0 samples in [0-9]\.[0-9] s → 0 Hz)")))
      << r.err;

  // No time to listen: no audio, and a rate of nothing in nothing.
  OwrxSim quiet;
  const auto none = rxbench({"owrx", owrx_url(quiet), "145500", "nbfm", "0"});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.err.ends_with("audio: 0 samples in 0 s → NaN Hz (reported 12000)\n")) << none.err;
}
