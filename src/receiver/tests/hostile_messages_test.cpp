// Messages a hostile server may send that are well-formed but absurd: sizes that wrap around,
// nesting without end, lists without end, impossible rates, announcements repeated a hundred
// thousand times; and host names a careless caller may pass. Each is taken in bounded time and
// memory: refused with its reason, or dropped while the connection goes on.
#include "corvid/receiver/receiver.hpp"
#include "corvid/testing/env_var.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/threads.hpp"
#include "corvid/testing/ws_server.hpp"
#include "corvid/util/log.hpp"
#include "tests/collectors.hpp"
#include "tests/peak_memory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvid::receiver {
namespace {

using namespace std::chrono_literals;
using testing::KiwiSim;
using testing::WsServer;
using testing::WsServerOptions;
using testing::WsSession;

// The band the closing configuration of every script announces: 7.1 MHz -/+ 1.2 MHz.
const Json kLastBand = Json::array({5900.0, 8300.0});

std::string config(const Json& value) { return util::to_text(Json{{"type", "config"}, {"value", value}}); }

const std::string kGoodConfig =
    config({{"center_freq", 7100000}, {"samp_rate", 2400000}, {"sdr_id", "s"}, {"profile_id", "p"}});

// A waterfall message: kind byte 1 and the payload.
std::string waterfall_message(std::string_view payload) { return std::string(1, '\x01') + std::string(payload); }

std::string f32le(std::size_t count, float value) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto bits = std::bit_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(bits >> (8 * k)));
  }
  return out;
}

struct Observed {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  double grown_mib = 0.0;
};

StartParams owrx_params(uint16_t port) {
  StartParams p;
  p.url = fmt::format("http://127.0.0.1:{}/", port);
  p.freq_khz = 7100.0;
  return p;
}

// An OpenWebRX connection to a server that runs `script` once the client has greeted it. `until`
// says when the test has seen enough; the connection is stopped then.
Observed run_owrx(const std::function<void(WsSession&)>& script, const std::function<bool(const Events&)>& until) {
  Observed run;
  WsServer server([&](WsSession& s) {
    if (!s.read(5s)) return;  // the greeting
    script(s);
    while (s.open() && s.wait(50ms)) {
    }
  });
  Receiver rx;
  PeakMemory peak;
  rx.start_kiwi(feeding(run.events), owrx_params(server.port()), nullptr);
  EXPECT_TRUE(run.events->wait([&] { return until(*run.events); }, 60s));
  run.grown_mib = peak.grown_mib();
  rx.stop();
  return run;
}

// The connection took the closing configuration: it is still up and reading.
bool took_last_config(const Events& events) {
  const auto statuses = events.named(event::kStatus);
  return std::ranges::any_of(statuses, [](const Json& s) {
    const Json ranges = s.value("ranges_khz", Json::array());
    return std::ranges::find(ranges, kLastBand) != ranges.end();
  });
}

bool ended(const Events& events) { return !events.named(event::kError).empty(); }

// Each case's script sends its messages, then the closing configuration.
TEST(HostileMessages, OpenWebRXAbsurdButWellFormed) {
  struct Case {
    const char* name;
    std::function<void(WsSession&)> send;
    std::optional<std::string> error;  // absent: the connection goes on
    std::function<void(const Observed&)> check = [](const Observed&) {};
  };
  const auto lines_under = [](uint64_t fft_size, bool adpcm) {
    return [=](WsSession& s) {
      s.send_text(config({{"center_freq", 7100000}, {"samp_rate", 2400000}, {"fft_size", fft_size},
                          {"fft_compression", adpcm ? "adpcm" : "none"}}));
      for (int i = 0; i < 4; ++i) {
        s.wait(120ms);  // lines closer than 80 ms are thinned out
        s.send_binary(waterfall_message(adpcm ? std::string(517, '\x17') : f32le(1024, -90.0f)));
      }
    };
  };
  const auto drawn = [](const Observed& run) { EXPECT_FALSE(run.events->named(event::kWaterfall).empty()); };
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto profiles = [](int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"id", fmt::format("s|{}", i)}, {"name", fmt::format("{} kHz", i)}});
    return util::to_text(Json{{"type", "profiles"}, {"value", list}});
  };
  const std::vector<Case> cases{
      {"raw lines under fft_size 2^62 (4 x 2^62 wraps to 0)", lines_under(uint64_t{1} << 62, false), {}, drawn},
      {"ADPCM lines under fft_size 2^64 - 11 ((n + 11) / 2 wraps to 0)", lines_under(~uint64_t{0} - 10, true), {}, drawn},
      {"a message nested 100000 deep", [&](WsSession& s) { s.send_text(nested(100000)); }, {}},
      {"4 MiB of [", [](WsSession& s) { s.send_text(std::string((4u << 20) - 64, '[')); }, {},
       [](const Observed& run) { EXPECT_LT(run.grown_mib, 64.0); }},
      {"65 levels, the first too deep",
       [&](WsSession& s) { s.send_text(R"({"type":"receiver_details","value":)" + nested(64) + "}"); }, {}},
      {"100000 profiles, twice", [&](WsSession& s) {
         const std::string list = profiles(100000);
         s.send_text(list);
         s.send_text(list);
       }, {}},
      {"a new band in every configuration", [](WsSession& s) {
         for (int i = 0; i < 2000; ++i) s.send_text(config({{"center_freq", 1e6 + 1e4 * i}, {"samp_rate", 2400000}}));
       }, {}, [](const Observed& run) {
         for (const Json& status : run.events->named(event::kStatus)) EXPECT_LE(status["ranges_khz"].size(), 64u);
       }},
      {"a negative sample rate", [](WsSession& s) { s.send_text(config({{"center_freq", 7100000}, {"samp_rate", -300000}})); },
       "OpenWebRX: the server announced a sample rate of -300000 Hz, outside 1000 to 1000000000 Hz"},
      {"a sample rate of 1.79e308", [](WsSession& s) { s.send_text(config({{"center_freq", 7100000}, {"samp_rate", 1.79e308}})); },
       "OpenWebRX: the server announced a sample rate of 1.79e+308 Hz, outside 1000 to 1000000000 Hz"},
      {"a centre frequency of 1e300", [](WsSession& s) { s.send_text(config({{"center_freq", 1e300}, {"samp_rate", 2400000}})); },
       "OpenWebRX: the server announced a centre frequency of 1e+300 Hz, outside 0 to 1000000000000 Hz"},
  };
  // Tracing prints every message it is given; a deep one used to overflow the stack there.
  const testing::EnvVar trace("OWRX_DEBUG", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ThreadCount threads;
    const Observed run = run_owrx(
        [&](WsSession& s) {
          c.send(s);
          s.send_text(kGoodConfig);
        },
        [&](const Events& e) { return c.error ? ended(e) : took_last_config(e); });
    if (c.error) {
      ASSERT_FALSE(run.events->named(event::kError).empty());
      EXPECT_EQ(run.events->named(event::kError).front(), *c.error);
    } else {
      EXPECT_TRUE(run.events->named(event::kError).empty()) << run.events->named(event::kError).front();
    }
    c.check(run);
    EXPECT_TRUE(threads.wait_until_back(10s));
  }
}

TEST(HostileMessages, TooDeepIsDroppedWithARecord) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  util::logger(util::kLogOpenwebrx)->sinks().push_back(sink);
  run_owrx(
      [&](WsSession& s) {
        s.send_text(std::string(65, '[') + std::string(65, ']'));
        s.send_text(kGoodConfig);
      },
      took_last_config);
  std::erase(util::logger(util::kLogOpenwebrx)->sinks(), sink);
  const auto records = sink->last_formatted();
  EXPECT_TRUE(std::ranges::any_of(records, [&](const std::string& r) {
    return r.find("dropped a message of 130 bytes nested deeper than 64 levels") != std::string::npos;
  })) << fmt::format("{}", fmt::join(records, "\n"));
}

uint64_t count_commands(const KiwiSim& sim, std::string_view prefix) {
  const auto cmds = sim.commands();
  return static_cast<uint64_t>(std::ranges::count_if(cmds, [&](const auto& c) { return c.text.starts_with(prefix); }));
}

std::string repeated(std::string_view token, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(token).push_back(' ');
  return out;
}

// One MSG that repeats an announcement: it counts once.
TEST(HostileMessages, KiwiAnnouncementsCountOncePerMessage) {
  struct Case {
    const char* name;
    std::string auth_reply;
    std::vector<std::string> greeting;
    uint64_t logins;
    uint64_t rate_replies;  // "SET AR OK", one of them in the login
  };
  const std::vector<Case> cases{
      {"100000 badp=0", repeated("badp=0", 100000), {}, 1, 1},
      {"200000 audio_rate=", "badp=0", {repeated("audio_rate=12000", 200000)}, 1, 2},
      {"a login and the rate in one message", "audio_rate=12000 badp=0 audio_rate=20250 badp=0", {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::KiwiSimOptions options;
    options.auth_reply = c.auth_reply;
    options.sound_greeting = c.greeting;
    KiwiSim sim(options);
    auto events = std::make_shared<Events>();
    Receiver rx;
    StartParams params;
    params.host = "127.0.0.1";
    params.port = sim.port();
    rx.start_kiwi(feeding(events), params, nullptr);
    // The keep-alive timer sends again a second after the login: by then every reply is out.
    ASSERT_TRUE(sim.wait_for([](const auto& cmds) {
      return std::ranges::count_if(cmds, [](const auto& cmd) { return cmd.text == "SET keepalive"; }) >= 2;
    }, 30s));
    rx.stop();
    EXPECT_EQ(count_commands(sim, "SET ident_user="), c.logins);
    EXPECT_EQ(count_commands(sim, "SET AR OK"), c.rate_replies);
    EXPECT_TRUE(events->named(event::kError).empty());
  }
}

// Host names that are no host names never reach the resolver, let alone a server.
TEST(HostileMessages, UnfitHostNamesAreRefusedBeforeConnecting) {
  WsServerOptions raw;
  raw.handshake = false;
  WsServer server([](WsSession& s) { s.wait(1s); }, raw);
  const std::string nul("127.0.0.1\0.evil.example.invalid", 31);
  const std::vector<std::pair<std::string, std::string>> hosts{
      {"", "empty host name"},
      {nul, "host name with a space or control character"},
      {"127.0.0.1\r\nX-Injected: yes", "host name with a space or control character"},
      {"127.0.0.1 ", "host name with a space or control character"},
      {"127.0.0.1\t", "host name with a space or control character"},
      {"127.0.0.1\x7f", "host name with a space or control character"},
  };
  for (const auto& [host, reason] : hosts) {
    for (const bool owrx : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", owrx ? "OpenWebRX" : "KiwiSDR", util::to_text(Json(host))));
      auto events = std::make_shared<Events>();
      Receiver rx;
      StartParams params;
      params.host = host;
      params.port = server.port();
      if (owrx) params.url = fmt::format("http://{}:{}/", host, server.port());
      rx.start_kiwi(feeding(events), params, nullptr);
      ASSERT_TRUE(events->wait([&] { return ended(*events); }, 10s));
      rx.stop();
      const std::string error = events->named(event::kError).front().get<std::string>();
      if (owrx && host.empty()) {
        EXPECT_EQ(error, "empty host");  // the address itself has none
      } else if (owrx) {
        EXPECT_EQ(error, fmt::format("OpenWebRX {}:{}: {}", host, server.port(), reason));
      } else {
        EXPECT_EQ(error, fmt::format("KiwiSDR {}:{}: {}", host, server.port(), reason));
      }
    }
  }
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace corvid::receiver
