// The simulated OpenWebRX receiver as a client sees it: what its audio stream decodes to, how it
// switches profile, and the program around it.
#include "corvid/net/ws_client.hpp"
#include "corvid/openwebrx/ima_adpcm.hpp"
#include "corvid/openwebrx/probe.hpp"
#include "corvid/openwebrx/waterfall.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/env_var.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/process.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/test_cert.hpp"
#include "corvid/util/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using corvid::testing::OwrxSim;
using corvid::testing::OwrxSimOptions;
using corvid::util::Json;

// A client that has greeted the simulator.
corvid::net::WsClient greeted_client(const OwrxSim& sim) {
  // Failures throw because gtest's fatal assertions work only in functions returning void; an
  // exception leaving the test body fails the test too.
  corvid::net::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = sim.port();
  o.target = "/ws/";
  auto c = corvid::net::WsClient::connect(o);
  if (!c) throw std::runtime_error(c.error());
  if (!c->send_text("SERVER DE CLIENT client=test type=receiver")) throw std::runtime_error("greeting");
  return std::move(*c);
}

// The binary messages of one kind (1 waterfall, 2 audio) that arrive within `limit`, up to `count`
// or until the stream pauses.
std::vector<std::string> payloads(corvid::net::WsClient& client, char kind, std::size_t count,
                                  std::chrono::milliseconds limit) {
  // `limit` bounds the wait for the first wanted message. After that, 100 ms with no message at
  // all ends the collection. Messages of other kinds are skipped, yet they count as traffic and
  // hold off that quiet check.
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto m = client.read(100ms);
    if (!m || (!*m && !got.empty())) break;  // gone, or quiet once it has begun
    if (*m && (*m)->kind == corvid::net::MessageKind::Binary && (*m)->data.front() == kind) {
      got.push_back((*m)->data.substr(1));
    }
  }
  return got;
}

TEST(OwrxSimStreaming, AudioDecodesToThePlayedSamples) {
  std::vector<float> played;
  double phase = 0.0;
  corvid::testing::append_tone(played, 48000.0, 1234.0, 0.5, 0.3, phase);
  const auto expected = corvid::testing::to_pcm16(played);
  for (const bool adpcm : {true, false}) {
    SCOPED_TRACE(adpcm ? "ADPCM" : "raw");
    OwrxSimOptions options;
    options.audio_adpcm = adpcm;
    options.audio.emplace();
    options.audio->samples = played;
    // Played once, the recording has a fixed number of samples, which the size check below relies
    // on.
    options.audio->loop = false;
    options.audio->speed = 20.0;
    // 1010-byte messages cut the second, third and fourth 1008-byte sync blocks in their headers.
    options.audio->adpcm_message_bytes = 1010;
    OwrxSim sim(options);
    auto client = greeted_client(sim);
    ASSERT_TRUE(client.send_text(R"({"action":"start","type":"dspcontrol"})"));

    // One decoder state serves all messages, because a block header can be split between two of
    // them: the first message ends 2 bytes into the second block (1010 - 1008), the second 4 bytes
    // into the third (2020 - 2016).
    corvid::openwebrx::ImaAdpcm state;
    std::vector<int16_t> decoded;
    for (const auto& p : payloads(client, 2, 1000, 3s)) {  // the stream takes 25 ms
      corvid::openwebrx::decode_audio_payload(p, adpcm, state, decoded);
    }
    // Fatal, because the loop below indexes `decoded` by the length of `expected`.
    ASSERT_EQ(decoded.size(), expected.size());
    double error = 0.0;
    double power = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      error += std::pow(decoded[i] - expected[i], 2);
      power += std::pow(expected[i], 2);
    }
    if (adpcm) {
      // -25 dB allows an error power of about 1/316 of the signal's. A slip of one sample would
      // shift the 1234 Hz tone by 0.16 rad at 48000 Hz and leave an error near -16 dB, so it would
      // fail here.
      EXPECT_LT(10.0 * std::log10(error / power), -25.0);  // ADPCM's own noise, not a framing slip
    } else {
      EXPECT_EQ(error, 0.0);
    }
  }
}

TEST(OwrxSimStreaming, WaterfallLinesShowTheCarrierAboveTheNoise) {
  for (const bool adpcm : {true, false}) {
    SCOPED_TRACE(adpcm ? "ADPCM" : "raw");
    OwrxSimOptions options;
    options.fft_adpcm = adpcm;
    options.wf_interval = 10ms;
    OwrxSim sim(options);
    // The greeting alone has to bring waterfall lines; no dspcontrol message is sent here.
    auto client = greeted_client(sim);
    const auto lines = payloads(client, 1, 2, 2s);
    ASSERT_EQ(lines.size(), 2u);
    // ADPCM packs two values into a byte and puts 10 warm-up values before the 1024 bins, 517
    // bytes in all; raw lines take a 4-byte float per bin, 4096 bytes.
    EXPECT_EQ(lines[0].size(), adpcm ? (1024u + 10u) / 2u : 4u * 1024u);
    const auto values = corvid::openwebrx::decode_waterfall_payload(lines[1], 1024, adpcm);
    ASSERT_EQ(values.size(), 1024u);
    EXPECT_NEAR(values[413], -50.0f, 2.0f);  // the carrier, two fifths up the band
    for (std::size_t i = 32; i < values.size(); ++i) {  // past the ADPCM warm-up
      // Bins around the carrier are left out, with more room above than below, since an ADPCM
      // decoder needs some values to settle after a jump.
      if (i < 400 || i > 430) {
        EXPECT_NEAR(values[i], -100.0f, 6.0f) << i;
      }
    }
  }
}

TEST(OwrxSimProtocol, ProfileSwitchAnnouncesTheNewConfiguration) {
  OwrxSim sim;
  auto client = greeted_client(sim);
  // Skips everything but a config message and returns its value. Skipped messages and quiet reads
  // both use up one of the 20 tries, so silence ends the search after about 6 s with an empty
  // Json.
  auto next_config = [&]() -> Json {
    for (int reads = 0; reads < 20; ++reads) {
      auto got = client.read(300ms);
      if (!got) return {};
      if (!*got || (*got)->kind != corvid::net::MessageKind::Text) continue;
      const Json m = Json::parse((*got)->data, nullptr, false);
      if (corvid::util::json_string(m, "type") == "config") return m["value"];
    }
    return {};
  };
  // The first configuration must be read before the switch, or it would be taken for the answer to
  // it.
  const Json first = next_config();
  EXPECT_EQ(first.value("profile_id", ""), "40m");
  EXPECT_EQ(first.value("center_freq", 0), 7100000);

  // The request names the profile as "sim|2m", while the configuration that answers it carries
  // just "2m".
  ASSERT_TRUE(client.send_text(R"({"params":{"profile":"sim|2m"},"type":"selectprofile"})"));
  const Json second = next_config();
  EXPECT_EQ(second.value("profile_id", ""), "2m");
  EXPECT_EQ(second.value("center_freq", 0), 145000000);
  EXPECT_EQ(second.value("samp_rate", 0), 2400000);
  EXPECT_EQ(sim.active_profile(), "sim|2m");
}

TEST(OwrxSimProtocol, KeepsTheDspSettingsEachAsLastSent) {
  OwrxSim sim;
  auto client = greeted_client(sim);
  ASSERT_TRUE(client.send_text(
      R"({"params":{"high_cut":-200,"low_cut":-3000,"mod":"lsb","offset_freq":-25000,"squelch_level":-150.0},)"
      R"("type":"dspcontrol"})"));
  ASSERT_TRUE(client.send_text(R"({"params":{"squelch_level":-97.5},"type":"dspcontrol"})"));
  // Sent last on the same connection, so a counted start means that the two settings messages
  // before it have arrived. The loop below polls for it for about 2 s at most.
  ASSERT_TRUE(client.send_text(R"({"action":"start","type":"dspcontrol"})"));
  // A message is recorded as received before it is acted on.
  for (int i = 0; i < 100 && sim.dsp().starts == 0; ++i) std::this_thread::sleep_for(20ms);
  const auto dsp = sim.dsp();
  EXPECT_EQ(dsp.mod, "lsb");
  EXPECT_EQ(dsp.offset_freq, -25000);
  EXPECT_EQ(dsp.low_cut, -3000);
  EXPECT_EQ(dsp.high_cut, -200);
  EXPECT_EQ(dsp.squelch_level, -97.5);
  EXPECT_EQ(dsp.starts, 1u);
}

// ---- the program --------------------------------------------------------------------------------

struct TempFile {
  std::filesystem::path path;
  // Only builds a path, creating no file; the process id keeps test runs in parallel apart.
  explicit TempFile(const std::string& name)
      : path(std::filesystem::temp_directory_path() / fmt::format("owrxsim-test-{}-{}", ::getpid(), name)) {}
  ~TempFile() { std::filesystem::remove(path); }
};

TEST(OwrxSimProgram, ServesPlainAndTlsUntilStopped) {
  TempFile wav("clip.wav");
  std::vector<int16_t> clip(6000, 1000);
  ASSERT_TRUE(corvid::rxbench::write_wav(wav.path.string(), 12000, clip));
  const corvid::testing::TestCertificate cert({"localhost"}, {"127.0.0.1"});
  TempFile cert_file("cert.pem");
  TempFile key_file("key.pem");
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream(cert_file.path) << cert.cert_pem();
  std::ofstream(key_file.path) << cert.key_pem();

  // Port 0 lets the system pick a free port, for plain and for TLS, so the real numbers have to
  // come from the program's ready line.
  corvid::testing::BackgroundProcess sim(
      OWRXSIM_EXE, {"0", wav.path.string(), "0", cert_file.path.string(), key_file.path.string()});
  const auto ready = sim.stderr_line(20s);
  ASSERT_TRUE(ready.has_value());
  std::smatch m;
  // Group 1 is the plain port and group 2 the TLS port. The matches point into `*ready`, which
  // must outlive `m`. The 0.5 s is 6000 samples at 12000 Hz.
  ASSERT_TRUE(std::regex_search(*ready, m,
                                std::regex(R"(listening on 127\.0\.0\.1:([0-9]+) and wss on 127\.0\.0\.1:([0-9]+), )"
                                           R"(playing .*clip\.wav \(0\.5 s at 12000 Hz\))")))
      << *ready;

  const auto plain = corvid::openwebrx::probe(fmt::format("http://127.0.0.1:{}/", m[1].str()), 3s);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->name, "corvid simulated receiver");
  // The probe runs in this process, so the test certificate is made trusted here, before the TLS
  // connection.
  corvid::testing::EnvVar trust("SSL_CERT_FILE", cert.cert_file().c_str());
  const auto tls = corvid::openwebrx::probe(fmt::format("https://localhost:{}/", m[2].str()), 3s);
  ASSERT_TRUE(tls) << tls.error();
  EXPECT_EQ(tls->profiles.size(), 4u);

  EXPECT_EQ(sim.stop(SIGTERM), 0);
}

TEST(OwrxSimProgram, RefusesBadArguments) {
  const auto bad_port = corvid::testing::run_process(OWRXSIM_EXE, {"80000"});
  EXPECT_EQ(bad_port.status, 1);
  EXPECT_NE(bad_port.err.find("not a port number: 80000"), std::string::npos) << bad_port.err;
  const auto no_file = corvid::testing::run_process(OWRXSIM_EXE, {"0", "/nonexistent/x.wav"});
  EXPECT_EQ(no_file.status, 1);
  EXPECT_EQ(no_file.err, "owrxsim: wav: No such file or directory\n");
  // A certificate path with no key path after it, one argument short of what the serving test
  // passes.
  const auto no_key = corvid::testing::run_process(OWRXSIM_EXE, {"0", "", "0", "/nonexistent/cert.pem"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_NE(no_key.err.find("TLS needs a certificate and a key"), std::string::npos) << no_key.err;
}

}  // namespace
