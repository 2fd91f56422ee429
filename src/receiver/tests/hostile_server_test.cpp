// Servers that misbehave on purpose, against both kinds of connection: each ends the connection
// with a message that says what happened, in bounded memory, and leaves no thread behind.
#include "corvid/receiver/kiwi_loops.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/stream/limits.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/threads.hpp"
#include "corvid/testing/ws_frames.hpp"
#include "corvid/testing/ws_server.hpp"
#include "corvid/util/log.hpp"
#include "tests/collectors.hpp"
#include "tests/peak_memory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace corvid::receiver {
namespace {

using namespace std::chrono_literals;
using testing::KiwiSim;
using testing::ThreadCount;
using testing::WsServer;
using testing::WsServerOptions;
using testing::WsSession;

// What one connection may cost, whatever the server sends: one message of at most 4 MiB, its copy
// and the audio decoded from it, and the decoders' own buffers.
constexpr double kConnectionMiB = 64.0;

enum class Kind { Kiwi, Owrx };

StartParams params_for(Kind kind, uint16_t port) {
  StartParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.freq_khz = 7100.0;
  if (kind == Kind::Owrx) p.url = fmt::format("http://127.0.0.1:{}/", port);
  return p;
}

// A server that sends audio as fast as the connection takes it.
void flood(WsSession& s, Kind kind) {
  if (kind == Kind::Kiwi) return KiwiSim::flood(s);
  std::string message(1 + 4096, '\x10');
  message[0] = 2;  // audio, raw 16-bit until a configuration says otherwise
  while (s.send_binary(message)) {
  }
}

// Binary messages of every length up to 16 behind each tag the clients look at, and text the
// OpenWebRX client takes for JSON, of the wrong shapes; then an orderly close.
void garbage(WsSession& s, Kind) {
  for (std::string_view tag : {"", "SND", "MSG", "W/F", "\x01", "\x02", "\xff"}) {
    for (std::size_t n = 0; n <= 16; ++n) {
      std::string m(tag.substr(0, std::min(n, tag.size())));
      while (m.size() < n) m.push_back(static_cast<char>(0x80 + 37 * m.size()));
      s.send_binary(m);
    }
  }
  for (const char* text : {"", "{", "null", "[1,2]", R"({"type":"config","value":5})",
                           R"({"type":"config","value":{"center_freq":"x","samp_rate":[1],"fft_size":-4}})",
                           R"({"type":"profiles","value":{"a":1}})", R"({"type":"smeter","value":"loud"})",
                           R"({"type":"receiver_details","value":7})"}) {
    s.send_text(text);
  }
  s.wait(2100ms);  // past the time in which an OpenWebRX close counts as a refusal
  s.close(1000, "done");
}

void huge_frame(WsSession& s, Kind) {
  s.send_raw(testing::ws_frame_header(0x82, 100u << 20));
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < 1600 && s.send_raw(chunk); ++i) {
  }
}

void cut_mid_frame(WsSession& s, Kind) {
  s.send_raw(testing::ws_frame_header(0x82, 1000) + std::string(300, 'x'));
}  // the connection ends with the script

struct Outcome {
  uint16_t port = 0;
  std::vector<Json> errors;
  Json last_status;
  double grown_mib = 0.0;
};

// One connection of `kind` to a server running `script`, until it ends by itself.
Outcome run_against(Kind kind, const std::function<void(WsSession&)>& script, WsServerOptions options = {}) {
  Outcome out;
  WsServer server(script, options);
  out.port = server.port();
  auto events = std::make_shared<Events>();
  Receiver rx;
  PeakMemory peak;
  // Audio bodies are never looked at here; kept, every look at the events would copy them all
  // again, and a flood would pile up millions of them.
  const auto all_but_audio = [events](std::string_view name, const Json& body) {
    if (name != event::kAudio) events->collected.add({std::string(name), body});
  };
  rx.start_kiwi(all_but_audio, params_for(kind, server.port()), nullptr);
  const bool ended = events->wait(
      [&] {
        const auto statuses = events->named("rx:status");
        return !statuses.empty() && statuses.back()["running"] == false;
      },
      60s);
  EXPECT_TRUE(ended) << "the connection did not end";
  out.grown_mib = peak.grown_mib();
  out.errors = events->named("rx:error");
  if (ended) out.last_status = events->named("rx:status").back();
  rx.stop();
  return out;
}

// `want` with {0} for the port; one that ends in ": " is a prefix the platform's reason follows.
void expect_error(const Outcome& out, std::string_view want) {
  ASSERT_FALSE(out.errors.empty()) << "no rx:error";
  const std::string error = out.errors.front().get<std::string>();
  const std::string text = fmt::format(fmt::runtime(want), out.port);
  if (text.ends_with(": ")) {
    EXPECT_TRUE(error.starts_with(text) && error.size() > text.size()) << error;
  } else {
    EXPECT_EQ(error, text);
  }
  EXPECT_EQ(out.last_status["message"], out.errors.front());
  EXPECT_LT(out.grown_mib, kConnectionMiB);
}

const char* name_of(Kind kind) { return kind == Kind::Kiwi ? "KiwiSDR" : "OpenWebRX"; }

TEST(HostileServer, EveryMisdeedEndsTheConnectionWithItsReason) {
  struct Case {
    const char* name;
    void (*script)(WsSession&, Kind);
    const char* kiwi;
    const char* owrx;
  };
  const Case cases[] = {
      {"100 MB frame", huge_frame, "KiwiSDR connection lost: frame too large",
       "OpenWebRX connection lost: frame too large"},
      {"garbage frames", garbage, "KiwiSDR 127.0.0.1:{0} closed the connection (1000 done)",
       "OpenWebRX 127.0.0.1:{0} closed the connection (1000 done)"},
      {"close mid-frame", cut_mid_frame, "KiwiSDR connection lost: ", "OpenWebRX connection lost: "},
      {"audio flood", flood, "KiwiSDR 127.0.0.1:{0} sends audio faster than 4 times its rate of 12000 Hz",
       "OpenWebRX 127.0.0.1:{0} sends audio faster than 4 times its rate of 48000 Hz"},
  };
  for (const Case& c : cases) {
    for (const Kind kind : {Kind::Kiwi, Kind::Owrx}) {
      SCOPED_TRACE(fmt::format("{} from a {} server", c.name, name_of(kind)));
      const ThreadCount threads;
      expect_error(run_against(kind, [&](WsSession& s) { c.script(s, kind); }), kind == Kind::Kiwi ? c.kiwi : c.owrx);
      EXPECT_TRUE(threads.wait_until_back(10s)) << "a thread was left behind";
    }
  }
}

// Answers to the upgrade request that are no WebSocket: the connection fails while opening.
TEST(HostileServer, AnswersThatAreNoWebSocket) {
  const std::vector<std::string> answers = {
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>",
      "SSH-2.0-OpenSSH_9.2\r\n\r\n",
      "",  // hangs up without a word
  };
  WsServerOptions raw;
  raw.handshake = false;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& answer = answers[i];
    for (const Kind kind : {Kind::Kiwi, Kind::Owrx}) {
      SCOPED_TRACE(fmt::format("answer {} from a {} server", i, name_of(kind)));
      const ThreadCount threads;
      const auto script = [&](WsSession& s) {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          auto m = s.read(5s);
          if (!m) return;
          request += m->data;
        }
        s.send_raw(answer);
      };
      expect_error(run_against(kind, script, raw), kind == Kind::Kiwi ? "KiwiSDR 127.0.0.1:{0}: " : "OpenWebRX 127.0.0.1:{0}: ");
      EXPECT_TRUE(threads.wait_until_back(10s)) << "a thread was left behind";
    }
  }
}

// How long a stream may go on at a pace, in blocks of 512 samples, before the guard calls it a flood.
TEST(FloodGuard, BurstsPassFloodsDoNot) {
  struct Case {
    const char* name;
    double pace;        // times the rate
    double burst_s;     // seconds of audio arriving at once at the start
    std::optional<double> flood_after_s;  // absent: still fine after ten minutes
  };
  const Case cases[] = {
      {"at its rate", 1.0, 0.0, {}},
      {"at four times its rate", 4.0, 0.0, {}},
      {"a 9 s backlog, then at its rate", 1.0, 9.0, {}},
      {"an 11 s backlog", 1.0, 11.0, 0.0},
      {"five times its rate", 5.0, 0.0, 10.0},
      {"a thousand times its rate", 1000.0, 0.0, 0.0},
  };
  constexpr uint32_t kRate = 12000;
  constexpr std::size_t kBlock = 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream::FloodGuard guard;
    util::Clock::Instant at{};
    std::optional<double> flooded;
    if (c.burst_s > 0.0 && !guard.count(static_cast<std::size_t>(c.burst_s * kRate), kRate, at)) flooded = 0.0;
    const auto step = std::chrono::duration<double>(kBlock / (c.pace * kRate));
    for (double t = 0.0; !flooded && t < 600.0; t += step.count()) {
      at += std::chrono::duration_cast<util::Clock::Instant::duration>(step);
      if (!guard.count(kBlock, kRate, at)) flooded = t;
    }
    ASSERT_EQ(flooded.has_value(), c.flood_after_s.has_value()) << flooded.value_or(-1.0);
    if (flooded) {
      EXPECT_NEAR(*flooded, *c.flood_after_s, 0.5);
    }
  }
  EXPECT_EQ(stream::FloodGuard::flood_error("KiwiSDR h:1", 12000), "KiwiSDR h:1 sends audio faster than 4 times its rate of 12000 Hz");
}

// A KiwiSDR announces the rate its audio comes at; only rates a receiver can send are taken.
TEST(HostileServer, KiwiAudioRatesOutsideWhatAReceiverSends) {
  struct Case {
    const char* announced;
    std::optional<uint32_t> rate;  // absent: the connection ends
  };
  const Case cases[] = {
      {"audio_rate=0", {}},          {"audio_rate=-5", {}},          {"audio_rate=nan", {}},
      {"audio_rate=1", {}},          {"audio_rate=1e9", {}},         {"audio_rate=4294967296", {}},
      {"sample_rate=3999.4", {}},    {"sample_rate=96000.6", {}},    {"audio_rate=4000", 4000},
      {"sample_rate=96000.4", 96000}, {"audio_rate=20250", 20250},    {"audio_rate=abc", 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    testing::KiwiSimOptions options;
    options.sound_greeting = {c.announced};
    KiwiSim sim(options);
    auto events = std::make_shared<Events>();
    Receiver rx;
    rx.start_kiwi(feeding(events), params_for(Kind::Kiwi, sim.port()), nullptr);
    if (!c.rate) {
      ASSERT_TRUE(events->wait([&] { return !events->named("rx:error").empty(); }, 30s));
      const std::string_view value = std::string_view(c.announced).substr(std::string_view(c.announced).find('=') + 1);
      EXPECT_EQ(events->named("rx:error").front(),
                fmt::format("KiwiSDR 127.0.0.1:{} announced an audio rate of {} Hz, outside 4000 to 96000 Hz",
                            sim.port(), value));
      continue;
    }
    ASSERT_TRUE(sim.wait_for([](const auto& cmds) {
      return std::any_of(cmds.begin(), cmds.end(), [](const auto& cmd) { return cmd.text == "SET keepalive"; });
    }, 30s));
    ASSERT_TRUE(events->wait([&] {
      std::lock_guard lock(rx.status()->mutex);
      return rx.status()->status.sample_rate == *c.rate;
    }, 30s));
    EXPECT_TRUE(events->named("rx:error").empty());
    rx.stop();
  }
}

// A server that goes quiet after the handshake: on a clock the test moves, the sound loop ends
// once nothing at all has come for 30 s.
TEST(HostileServer, KiwiServerThatStallsAfterTheHandshake) {
  testing::KiwiSimOptions options;
  options.auth_reply = std::nullopt;  // takes the login and says nothing, ever
  KiwiSim sim(options);
  auto clock = std::make_shared<util::ManualClock>(1.7e9);
  auto status = std::make_shared<SharedStatus>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = util::channel<RadioCmd>();
  const StartParams params = params_for(Kind::Kiwi, sim.port());
  stream::LoopContext context(std::move(rx));
  context.stop = stop;
  context.status = status;
  context.params = params;
  context.clock = clock;
  context.make_sink = [status, params, clock]() -> std::unique_ptr<stream::AudioSink> {
    return std::make_unique<AudioChain>(nullptr, status, params, nullptr, nullptr, clock);
  };
  auto outcome = std::async(std::launch::async, [context = std::move(context)]() mutable {
    return snd_loop(std::move(context));
  });
  // The first keep-alive comes from the running loop, which counts the silence from its start.
  ASSERT_TRUE(sim.wait_for([](const auto& cmds) { return !cmds.empty() && cmds.back().text == "SET keepalive"; }, 10s));
  clock->advance(29s);
  EXPECT_EQ(outcome.wait_for(700ms), std::future_status::timeout) << "ended before 30 s of silence";
  clock->advance(2s);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(),
            std::unexpected(fmt::format("KiwiSDR 127.0.0.1:{} sent nothing for 30 s", sim.port())));
}

// A waterfall stream that sends lines faster than any receiver, or lines of megabytes, ends with
// the flood's reason before it has cost more than a few hundred lines' worth of events.
TEST(HostileServer, KiwiWaterfallFloodEndsTheStream) {
  struct Case {
    const char* name;
    std::size_t bins;
    std::size_t most_lines;  // "rx:wf" events before the stream ends
  };
  const Case cases[] = {
      {"1024-bin lines at full speed", 1024, 2000},
      {"lines of 4 MiB", (4u << 20) - 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = "W/F" + std::string(12, '\0') + std::string(c.bins, '\x80');
    WsServer server([&](WsSession& s) {
      while (s.send_binary(frame)) {
      }
    });
    auto events = std::make_shared<Events>();
    auto status = std::make_shared<SharedStatus>();
    auto [tx, rx] = util::channel<RadioCmd>();
    stream::LoopContext context(std::move(rx));
    context.on_event = events->callback();
    context.stop = std::make_shared<std::atomic<bool>>(false);
    context.status = status;
    context.params = params_for(Kind::Kiwi, server.port());
    PeakMemory peak;
    auto outcome = std::async(std::launch::async, [context = std::move(context)]() mutable {
      return wf_loop(std::move(context));
    });
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::unexpected(fmt::format(
                                 "KiwiSDR 127.0.0.1:{} waterfall sends waterfall lines faster than 4 times its "
                                 "rate of 30 a second",
                                 server.port())));
    EXPECT_LE(events->named("rx:wf").size(), c.most_lines);
    EXPECT_LT(peak.grown_mib(), kConnectionMiB);
  }
}

// The password goes to the server and nowhere else: not into an event (the login is reported
// masked), not into a log record, whether the server takes it or refuses it.
TEST(Password, NeverInAnEventOrALogRecord) {
  constexpr std::string_view kPassword = "s3cret-pw";
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000);
  for (auto target : {util::kLogReceiver, util::kLogOpenwebrx}) util::logger(target)->sinks().push_back(sink);
  for (const char* reply : {"badp=0 inactivity_timeout=1", "badp=1"}) {
    SCOPED_TRACE(reply);
    const ThreadCount threads;
    {
      testing::KiwiSimOptions options;
      options.auth_reply = reply;
      KiwiSim sim(options);
      auto events = std::make_shared<Events>();
      Receiver rx;
      StartParams params = params_for(Kind::Kiwi, sim.port());
      params.password = std::string(kPassword);
      params.waterfall = true;
      rx.start_kiwi(feeding(events), params, nullptr);
      // Both streams have sent their login, so the frames below reach the sound stream.
      const auto logged_in = [](const auto& cmds, std::string_view stream) {
        return std::ranges::any_of(cmds, [&](const auto& c) { return c.stream == stream; });
      };
      ASSERT_TRUE(sim.wait_for([&](const auto& cmds) { return logged_in(cmds, "SND") && logged_in(cmds, "W/F"); }, 10s));
      ASSERT_TRUE(events->wait([&] { return events->named("rx:sent").size() >= 2; }, 10s));
      sim.send_snd(std::vector<int16_t>(64), 1);
      sim.send_snd(std::vector<int16_t>(64), 5);  // a logged loss
      sim.close("SND", std::nullopt);
      ASSERT_TRUE(events->wait([&] { return !events->named("rx:error").empty(); }, 10s))
          << fmt::format("{}", fmt::join(events->collected.all() | std::views::keys, ","));
      rx.stop();
      EXPECT_EQ(sim.commands().front().text, fmt::format("SET auth t=kiwi p={}", kPassword));
      for (const auto& [name, body] : events->collected.all()) {
        EXPECT_EQ(util::to_text(body).find(kPassword), std::string::npos) << name << " " << util::to_text(body);
      }
    }
    ASSERT_TRUE(threads.wait_until_back(10s));  // no thread writes a record any more
  }
  for (auto target : {util::kLogReceiver, util::kLogOpenwebrx}) std::erase(util::logger(target)->sinks(), sink);
  const auto records = sink->last_formatted();
  EXPECT_FALSE(records.empty());
  for (const auto& record : records) EXPECT_EQ(record.find(kPassword), std::string::npos) << record;
}

}  // namespace
}  // namespace corvid::receiver
