// The OpenWebRX client's connection and probe against servers on loopback: suites OwrxConnect,
// OwrxProbe.
#include "corvid/openwebrx/connection.hpp"
#include "corvid/openwebrx/probe.hpp"
#include "corvid/testing/env_var.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/test_cert.hpp"
#include "corvid/testing/ws_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using corvid::openwebrx::connect;
using corvid::openwebrx::probe;
using corvid::testing::EnvVar;
using corvid::testing::OwrxSim;
using corvid::testing::OwrxSimOptions;
using corvid::testing::WsSession;
using testing::HasSubstr;
using testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A server that keeps what the client's upgrade request and messages looked like.
struct Recorder {
  // The server's handler fills these and the test reads them through futures, so a get() waits
  // until the value has arrived. A promise takes one value, which is why a Recorder serves a
  // single connection.
  std::promise<std::string> target;
  std::promise<std::vector<std::pair<std::string, std::string>>> headers;
  std::promise<std::string> first_text;
};

TEST(OwrxConnect, RequestCarriesThePathAndNothingElse) {
  Recorder rec;
  corvid::testing::WsServer server([&](WsSession& s) {
    rec.target.set_value(s.target());
    rec.headers.set_value(s.headers());
    if (auto m = s.read(2s)) rec.first_text.set_value(m->data);
  });
  // A space or line break typed into the path must not end the request line and start a header.
  const std::string address = fmt::format("http://127.0.0.1:{}/my sdr/\r\nX-Evil: 1", server.port());
  auto conn = connect(address, 2s);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(conn->display_name, fmt::format("127.0.0.1:{}", server.port()));
  // The space becomes %20 and CR LF becomes %0D%0A, so the would-be header stays inside the path;
  // /ws/ is then appended to it.
  EXPECT_EQ(rec.target.get_future().get(), "/my%20sdr/%0D%0AX-Evil:%201/ws/");
  for (const auto& [name, value] : rec.headers.get_future().get()) EXPECT_NE(name, "X-Evil");

  // Compact JSON with sorted keys, traced on stderr only when asked for.
  const corvid::util::Json dsp = {{"type", "dspcontrol"}, {"params", {{"mod", "usb"}, {"low_cut", -3000}}}};
  // Differs from the order written above: "params" sorts before "type" and "low_cut" before "mod",
  // with no spaces between the tokens.
  const std::string wire = R"({"params":{"low_cut":-3000,"mod":"usb"},"type":"dspcontrol"})";
  {
    EnvVar debug("OWRX_DEBUG", "");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(send_json(*conn, dsp));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "owrx -> " + wire + "\n");
  }
  EXPECT_EQ(rec.first_text.get_future().get(), wire);
  EnvVar quiet("OWRX_DEBUG", nullptr);
  testing::internal::CaptureStderr();
  (void)send_json(*conn, dsp);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A read has three outcomes here: an error, success with no message when the time runs out, and
// success with a message. The test takes them in turn and ends with an error once the Close frame
// has been consumed.
TEST(OwrxConnect, ShortReadsLeaveTheStreamUsableUntilItEnds) {
  corvid::testing::WsServer server([](WsSession& s) {
    // Longer than two 300 ms reads, so the client has to survive several expired reads before the
    // text arrives.
    s.wait(900ms);
    s.send_text("late");
    s.close(1001, "going away");
  });
  auto conn = connect(fmt::format("127.0.0.1:{}", server.port()), 2s);
  ASSERT_TRUE(conn) << conn.error();
  set_read_timeout(*conn);

  auto first = read(*conn);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->has_value());  // nothing within 300 ms, not a wait for the message

  std::optional<corvid::net::Message> late;
  // Reads expire at about 300, 600 and 900 ms, so the text should turn up within the next few; ten
  // tries bound the wait to roughly 3 s.
  for (int i = 0; i < 10 && !late; ++i) {
    auto got = read(*conn);
    ASSERT_TRUE(got) << got.error();
    late = *got;
  }
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data, "late");

  // The server's close arrives as an ordinary message carrying its code and reason, and the read
  // after it is the first to fail.
  auto close = read(*conn);
  ASSERT_TRUE(close && close->has_value()) << (close ? "nothing" : close.error());
  EXPECT_EQ((*close)->kind, corvid::net::MessageKind::Close);
  ASSERT_TRUE((*close)->close.has_value());
  EXPECT_EQ((*close)->close->code, 1001);
  EXPECT_EQ((*close)->close->reason, "going away");
  auto after = read(*conn);
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error(), StartsWith("OpenWebRX connection lost: "));
}

TEST(OwrxConnect, FailuresNameTheReceiver) {
  uint16_t port = 0;
  {
    // A server that is bound and destroyed at once yields a port nobody listens on, so the
    // connection is refused rather than timed out.
    corvid::testing::WsServer gone([](WsSession&) {});
    port = gone.port();
  }
  auto refused = connect(fmt::format("http://127.0.0.1:{}/", port), 1s);
  ASSERT_FALSE(refused);
  // The message holds host and port without the scheme or the slash. An address with no host has
  // no such name to give, so its error stands alone.
  EXPECT_EQ(refused.error(), fmt::format("OpenWebRX 127.0.0.1:{}: Connection refused", port));
  EXPECT_EQ(connect("http://:8073/", 1s).error(), "empty host");
}

TEST(OwrxConnect, BracketedIpv6Address) {
  corvid::testing::WsServerOptions v6;
  v6.address = "::1";
  std::unique_ptr<corvid::testing::WsServer> server;
  // The constructor throws where ::1 cannot be used, and that skips the test. The unique_ptr is
  // declared outside so that the server outlives the try block.
  try {
    server = std::make_unique<corvid::testing::WsServer>([](WsSession& s) { s.read(1s); }, v6);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto conn = connect(fmt::format("http://[::1]:{}/", server->port()), 2s);
  ASSERT_TRUE(conn) << conn.error();
  // The brackets stay in the name, since without them the port would blend into the address's own
  // colons.
  EXPECT_EQ(conn->display_name, fmt::format("[::1]:{}", server->port()));
}

std::string sim_url(const OwrxSim& sim) { return fmt::format("http://127.0.0.1:{}/", sim.port()); }

TEST(OwrxProbe, AnswersWithWhatTheReceiverAnnounces) {
  OwrxSim sim;
  const auto before = Clock::now();
  const auto info = probe(sim_url(sim), 5s);
  ASSERT_TRUE(info) << info.error();
  EXPECT_LT(Clock::now() - before, 2s);  // done once config, profiles and name are in
  EXPECT_EQ(info->name, "corvid simulated receiver");
  EXPECT_EQ(info->location, "Loopback");
  EXPECT_EQ(info->profiles, (std::vector<std::string>{"40m 7.0-7.2 MHz", "20m", "2m FM", "Airband"}));
  // The band is the centre plus and minus half the sample rate: 7100 - 128 = 6972 and 7100 + 128 =
  // 7228 kHz.
  EXPECT_DOUBLE_EQ(info->lo_khz, 6972.0);
  EXPECT_DOUBLE_EQ(info->hi_khz, 7228.0);
  EXPECT_EQ(info->clients, 1u);
  EXPECT_EQ(info->max_clients, 20u);
  EXPECT_EQ(sim.received(), std::vector<std::string>{"SERVER DE CLIENT client=corvid type=receiver"});
  EXPECT_EQ(sim.targets(), std::vector<std::string>{"/ws/"});
}

TEST(OwrxProbe, IncompleteOrMissingAnnouncements) {
  constexpr auto kTimeout = 600ms;
  struct Case {
    std::string name;
    std::function<void(OwrxSimOptions&)> setup;
    std::string error;        // empty: success
    bool waits_out_the_time;  // ends only at the time-out
  };
  // The configuration decides between success and failure: without a name or profiles the probe
  // waits out its time and returns what it has, while without a config it reports an error.
  const Case cases[] = {
      {"no name", [](OwrxSimOptions& o) { o.receiver_name.reset(); }, "", true},
      {"no profiles", [](OwrxSimOptions& o) { o.send_profiles = false; }, "", true},
      {"silence", [](OwrxSimOptions& o) { o.silent = true; }, "no config from the server", true},
      {"closes after the greeting",
       [](OwrxSimOptions& o) { o.close_after_greeting = corvid::testing::OwrxSimClose{}; }, "closed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwrxSimOptions options;
    c.setup(options);
    OwrxSim sim(options);
    const auto before = Clock::now();
    const auto info = probe(sim_url(sim), kTimeout);
    const auto took = Clock::now() - before;
    if (c.waits_out_the_time) {
      EXPECT_GE(took, kTimeout);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(info, std::unexpected(c.error));
      continue;
    }
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->name, options.receiver_name.value_or(""));
    EXPECT_EQ(info->profiles.size(), options.send_profiles ? 4u : 0u);
    EXPECT_DOUBLE_EQ(info->hi_khz, 7228.0);
  }
}

// Runs a probe of a receiver that never names itself, and lets the test speak for the server once
// the probe has greeted it.
std::expected<corvid::openwebrx::OwrxInfo, std::string> probe_while_server_says(
    const std::vector<std::string>& messages) {
  OwrxSimOptions options;
  // Without a name the probe goes on reading for its full 800 ms, which leaves time for the
  // messages below to reach it.
  options.receiver_name.reset();
  OwrxSim sim(options);
  auto result = std::async(std::launch::async, [&] { return probe(sim_url(sim), 800ms); });
  // Messages sent before the client is connected could miss it; its greeting shows that it is
  // there.
  EXPECT_TRUE(sim.wait_for([](const auto& got) { return !got.empty(); }, 2s));
  for (const auto& m : messages) sim.send_text(m);
  // Collected while sim is still alive, as the probe running on the other thread uses it.
  return result.get();
}

TEST(OwrxProbe, ListenerCountsAreTakenAsTheServerLastSaidThem) {
  const auto info = probe_while_server_says({
      R"({"type":"config","value":{"max_clients":1099511627776}})",  // 2^40
      R"({"type":"clients","value":3})",
  });
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->max_clients, std::numeric_limits<uint32_t>::max());  // not its low 32 bits (0)
  EXPECT_EQ(info->clients, 3u);

  const auto negative = probe_while_server_says({R"({"type":"clients","value":-2})"});
  ASSERT_TRUE(negative) << negative.error();
  EXPECT_EQ(negative->clients, 0u);
}

TEST(OwrxProbe, ServerRefusalEndsTheProbe) {
  // The reason inside the backoff message becomes the error, even though a config may already have
  // arrived and would be a success on its own.
  const auto info = probe_while_server_says({R"({"type":"backoff","reason":"too many connections"})"});
  EXPECT_EQ(info, std::unexpected("OpenWebRX: too many connections"));
}

// A probe over wss:// of a simulated receiver serving `cert`, trusting only what SSL_CERT_FILE
// names at the time (the trust store is read afresh for every connection).
std::expected<corvid::openwebrx::OwrxInfo, std::string> probe_tls(
    const corvid::testing::TestCertificate& cert, const std::string& host, const char* trusted) {
  // Unset so that certificates in a directory cannot add to the trust given by the file.
  EnvVar no_dir("SSL_CERT_DIR", nullptr);
  EnvVar file("SSL_CERT_FILE", trusted);
  OwrxSimOptions options;
  options.tls = corvid::testing::OwrxSimTls{0, cert.cert_pem(), cert.key_pem()};
  OwrxSim sim(options);
  auto info = probe(fmt::format("https://{}:{}/", host, sim.tls_port()), 3s);
  // Callers expecting failure check no more than that there was one, so the reason is pinned down
  // here: a refused connection must not pass for a rejected certificate.
  if (!info) {
    EXPECT_THAT(info.error(), StartsWith(fmt::format("OpenWebRX {}:{}: ", host, sim.tls_port())));
    EXPECT_THAT(info.error(), HasSubstr("certificate verify failed"));
  }
  return info;
}

TEST(OwrxProbe, TlsNeedsATrustedCertificateForTheHost) {
  const corvid::testing::TestCertificate local({"localhost"}, {"127.0.0.1"});
  const char* local_file = local.cert_file().c_str();
  EXPECT_FALSE(probe_tls(local, "localhost", nullptr)) << "a self-signed certificate is refused";
  const auto by_name = probe_tls(local, "localhost", local_file);
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->name, "corvid simulated receiver");
  EXPECT_TRUE(probe_tls(local, "127.0.0.1", local_file)) << "the address is in the certificate too";
  // Has to follow the successful probes, as trust left over from them is what this would reveal.
  EXPECT_FALSE(probe_tls(local, "localhost", nullptr)) << "trust is not kept from an earlier connection";

  // This certificate is itself trusted, so the name mismatch is the sole reason left for refusal.
  const corvid::testing::TestCertificate elsewhere({"receiver.example.org"}, {});
  EXPECT_FALSE(probe_tls(elsewhere, "localhost", elsewhere.cert_file().c_str()))
      << "a trusted certificate for another host is refused";
}

}  // namespace
