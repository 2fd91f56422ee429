// The KiwiSDR client and the Receiver handle against simulated receivers on loopback: probes,
// the connection and its reads, logging in and streaming, stops and restarts, over both kinds of
// server.
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/kiwi.hpp"
#include "corvid/receiver/kiwi_loops.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "tests/collectors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace corvid::receiver {
namespace {

using namespace std::chrono_literals;
using testing::KiwiSim;
using testing::KiwiSimOptions;

KiwiSimOptions answering(std::optional<std::string> reply) {
  KiwiSimOptions options;
  options.auth_reply = std::move(reply);
  return options;
}

TEST(Probe, ReportsTheReceiversVerdict) {
  struct Case {
    std::optional<std::string> reply;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"badp=0", nullptr},
      {"version_maj=1 badp=0", nullptr},
      {"badp=1", "password required"},
      {"badp=3", "password required"},
      {"badp=12", "password required"},
      {"too_busy=3", "too_busy=3"},
      {"down=1", "down=1"},
      {"redirect=http://kiwi2.example:8074", "redirect=http://kiwi2.example:8074"},
      {"badp=0 \xFF\xFE", nullptr},  // invalid UTF-8 becomes U+FFFD, the scan goes on
      {"badp=0\xFF", "password required"},  // one nine-byte token beginning "badp="
      {std::nullopt, "no auth reply"},
  };
  for (const auto& c : cases) {
    KiwiSim sim(answering(c.reply));
    const auto started = std::chrono::steady_clock::now();
    auto got = probe("127.0.0.1", sim.port(), 1s);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.reply.value_or("") << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.reply.value_or("");
      EXPECT_EQ(got.error(), c.error);
    }
    if (!c.reply) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);  // waited out the time-out
    }
    ASSERT_FALSE(sim.commands().empty());
    EXPECT_EQ(sim.commands().front().text, "SET auth t=kiwi p=");
  }
}

TEST(Probe, RefusedPortAndUnknownHostCarryTheAddress) {
  uint16_t closed_port;
  {
    KiwiSim gone;
    closed_port = gone.port();
  }
  auto refused = probe("127.0.0.1", closed_port, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(fmt::format("KiwiSDR 127.0.0.1:{}: ", closed_port)))
      << refused.error();
  auto unknown = probe("no-such-host.invalid", 8073, 1s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("KiwiSDR no-such-host.invalid:8073: ")) << unknown.error();
}

struct EventLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  EventCallback callback() {
    return make_event_callback([this](std::string_view name, const Json& body) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), body);
    });
  }
};

TEST(KiwiConnect, OpensTheStreamPathAndMasksThePassword) {
  KiwiSim sim;
  EventLog log;
  auto conn = kiwi_connect_to("127.0.0.1", sim.port(), kSoundStream, "s3cret pw", log.callback(), 2s);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return !c.empty(); }, 2s));
  EXPECT_EQ(sim.commands().front().text, "SET auth t=kiwi p=s3cret pw");
  EXPECT_EQ(sim.commands().front().stream, "SND");
  EXPECT_TRUE(std::regex_match(sim.targets().front(), std::regex("/kiwi/[0-9]{13,}/SND")));

  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].first, "rx:sent");
  const std::string reported = log.events[0].second.get<std::string>();
  EXPECT_TRUE(reported.starts_with("SET auth t=kiwi p=")) << reported;
  EXPECT_EQ(reported.find("s3cret"), std::string::npos) << reported;

  ASSERT_TRUE(kiwi_send(*conn, log.callback(), "SET keepalive").has_value());
  EXPECT_EQ(log.events.back().second, Json("SET keepalive"));
  EXPECT_TRUE(sim.wait_for([](const auto& c) { return c.size() == 2; }, 2s));
}

TEST(KiwiRead, IdleMessagesCloseAndLoss) {
  KiwiSim sim;
  auto conn = kiwi_connect_to("127.0.0.1", sim.port(), kWaterfallStream, "", nullptr, 2s);
  ASSERT_TRUE(conn.has_value()) << conn.error();

  // The login answer arrives first; then the stream idles in steps of about 300 ms.
  auto first = kiwi_read(*conn);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->data, "MSG badp=0");
  const auto before = std::chrono::steady_clock::now();
  auto idle = kiwi_read(*conn);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);

  const std::vector<uint8_t> bins = {1, 2, 3};
  sim.send_wf(bins, 7);
  ReadOutcome frame;
  for (int i = 0; i < 10 && frame.has_value() && !frame->has_value(); ++i) frame = kiwi_read(*conn);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ((*frame)->data.size(), 18u);
  EXPECT_TRUE((*frame)->data.starts_with("W/F"));

  sim.close("W/F", 1000, "bye");
  ReadOutcome closed;
  for (int i = 0; i < 10 && closed.has_value() && !closed->has_value(); ++i) closed = kiwi_read(*conn);
  ASSERT_TRUE(closed.has_value() && closed->has_value());
  EXPECT_EQ((*closed)->kind, net::MessageKind::Close);
  ASSERT_TRUE((*closed)->close.has_value());
  EXPECT_EQ((*closed)->close->code, 1000);
  EXPECT_EQ((*closed)->close->reason, "bye");

  auto again = kiwi_connect_to("127.0.0.1", sim.port(), kSoundStream, "", nullptr, 2s);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return c.back().stream == "SND"; }, 2s));
  sim.drop("SND");
  ReadOutcome lost;
  for (int i = 0; i < 20 && lost.has_value(); ++i) lost = kiwi_read(*again);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().starts_with("KiwiSDR connection lost: ")) << lost.error();
}


std::vector<std::string> texts_on(const KiwiSim& sim, std::string_view stream) {
  std::vector<std::string> out;
  for (const auto& c : sim.commands()) {
    if (c.stream == stream && c.text != "SET keepalive") out.push_back(c.text);
  }
  return out;
}

bool has_text(const std::vector<testing::KiwiCommand>& commands, std::string_view text) {
  for (const auto& c : commands) {
    if (c.text == text) return true;
  }
  return false;
}

StartParams kiwi_params(uint16_t port) {
  StartParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.freq_khz = 14074.0;
  p.mode = "usb";
  return p;
}

TEST(Receiver, LogsInStreamsAudioAndCountsLostFrames) {
  KiwiSim sim;
  Events events;
  Receiver rx;
  auto params = kiwi_params(sim.port());
  params.waterfall = true;
  rx.start_kiwi(events.fn(), params, nullptr);
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return has_text(c, "SET wf_speed=4"); }, 5s));
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return has_text(c, "SET gen=0 mix=-1"); }, 5s));

  const auto snd = texts_on(sim, "SND");
  const std::vector<std::string> login = {
      "SET auth t=kiwi p=",
      "SET ident_user=Quillmere",
      "SET AR OK in=12000 out=44100",
      "SET mod=usb low_cut=200 high_cut=3000 freq=14074.000",
      "SET agc=1 hang=0 thresh=-100 slope=6 decay=1000 manGain=50",
      "SET compression=0",
      "SET squelch=0 max=0",
      "SET gen=0 mix=-1"};
  ASSERT_GE(snd.size(), login.size());
  EXPECT_EQ(std::vector<std::string>(snd.begin(), snd.begin() + login.size()), login);
  const auto wf = texts_on(sim, "W/F");
  EXPECT_EQ(wf.at(2), "SET zoom=9 cf=14074.000");

  const std::vector<int16_t> samples = {-32768, 32767, 0, 16384};
  sim.send_snd(samples, 100, 1270);
  sim.send_snd(samples, 103, 1270);
  sim.send_binary("SND", std::string("SND\0\x68\0\0\0\x04\xF6", 10));  // no samples, seq 104
  sim.send_snd(samples, 5000, 1270);        // a restart of the counter is no loss
  sim.send_snd(samples, 4294967295u, 1270);
  sim.send_snd(samples, 1, 1270);           // wrapped: one frame lost
  const std::vector<uint8_t> bins = {0, 128, 255};
  sim.send_wf(bins);
  ASSERT_TRUE(events.wait([&] { return events.named("rx:audio").size() >= 6 && !events.named("rx:wf").empty(); }));
  {
    std::lock_guard lock(rx.status()->mutex);
    const auto& s = rx.status()->status;
    EXPECT_EQ(s.audio_drops, 3u);
    EXPECT_EQ(s.smeter_db, 0.0f);
    EXPECT_EQ(s.message, "receiving");
    EXPECT_EQ(s.max_freq_khz, 30000.0);
  }
  const auto first = b64_decode(events.named("rx:audio")[0]["pcm"].get<std::string>());
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(int16_t(first[0] | first[1] << 8), -32767);  // -1.0 back out as trunc(-32767.0)
  const Json frame = events.named("rx:wf")[0];
  EXPECT_EQ(frame["bins"], "AID/");
  EXPECT_EQ(frame["seq"], 1);
  EXPECT_EQ(frame["zoom"], 9);
  EXPECT_DOUBLE_EQ(frame["span_khz"].get<double>(), 30000.0 / 512.0);

  // Commands now reach the server; a raw command must begin with "SET ".
  ASSERT_TRUE(rx.command(cmd::Tune{"lsb", 7100.0, -2700, -300}).has_value());
  ASSERT_TRUE(rx.command(cmd::Raw{"set agc=0"}).has_value());
  ASSERT_TRUE(rx.command(cmd::Raw{"SET agc=0"}).has_value());
  ASSERT_TRUE(rx.command(cmd::Waterfall{7100.0, 20}).has_value());
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return has_text(c, "SET zoom=14 cf=7100.000"); }, 5s));
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return has_text(c, "SET agc=0"); }, 5s));
  EXPECT_TRUE(has_text(sim.commands(), "SET mod=lsb low_cut=-2700 high_cut=-300 freq=7100.000"));
  EXPECT_FALSE(has_text(sim.commands(), "set agc=0"));

  rx.stop();
  const auto statuses = events.named("rx:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["running"], false);
  EXPECT_EQ(statuses.back()["message"], "stopped");
  EXPECT_EQ(rx.command(cmd::Audio{true}).error(), "receiver is not running");
  // Both streams say goodbye with a Close frame.
  for (int i = 0; i < 100 && sim.open_streams("SND") + sim.open_streams("W/F") > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sim.open_streams("SND") + sim.open_streams("W/F"), 0);
}

TEST(Receiver, ServerCloseEndsTheConnectionWithItsReason) {
  struct Case {
    std::optional<uint16_t> code;
    std::string reason;
    std::string notable;  // a server message before the close
    std::string suffix;
  };
  const Case cases[] = {{1000, "bye", "", " (1000 bye)"},
                        {std::nullopt, "", "inactivity timeout soon", " (inactivity timeout soon)"},
                        {1000, "", "", ""}};
  // Every session announces "bandwidth=..."; that is no reason to show it as the cause.
  for (const auto& c : cases) {
    KiwiSim sim;
    Events events;
    Receiver rx;
    rx.start_kiwi(events.fn(), kiwi_params(sim.port()), nullptr);
    ASSERT_TRUE(sim.wait_for([](const auto& cmds) { return has_text(cmds, "SET gen=0 mix=-1"); }, 5s));
    if (!c.notable.empty()) sim.send_msg("SND", c.notable);
    sim.close("SND", c.code, c.reason);
    ASSERT_TRUE(events.wait([&] {
      const auto statuses = events.named("rx:status");
      return !statuses.empty() && statuses.back()["running"] == false;
    }));
    const std::string want = fmt::format("KiwiSDR 127.0.0.1:{} closed the connection{}", sim.port(), c.suffix);
    EXPECT_EQ(events.named("rx:error")[0], want);
    const Json last = events.named("rx:status").back();
    EXPECT_EQ(last["running"], false);
    EXPECT_EQ(last["message"], want);
    EXPECT_EQ(rx.command(cmd::Tune{"usb", 1.0, 0, 0}).error(), "sending on a closed channel");
    if (!c.notable.empty()) {
      EXPECT_EQ(events.named("rx:msg").back(), c.notable);
    }
  }
}

TEST(Receiver, StoppedHandlesAndImmediateStop) {
  Receiver idle;
  EXPECT_EQ(idle.command(cmd::Tune{}).error(), "receiver is not running");
  EXPECT_EQ(idle.command(cmd::Waterfall{}).error(), "waterfall is not running");
  idle.stop();
  EXPECT_FALSE(idle.status()->status.running);
  EXPECT_EQ(idle.status()->status.message, "stopped");

  KiwiSim sim;
  Events events;
  Receiver rx;
  rx.start_kiwi(events.fn(), kiwi_params(sim.port()), nullptr);
  rx.stop();
  // On a busy machine the connection may have logged in and reported before the stop; nothing
  // comes after the stop's final status, whatever the old threads still do.
  const std::size_t at_stop = events.count();
  std::this_thread::sleep_for(500ms);
  const auto all = events.collected.all();
  EXPECT_EQ(all.size(), at_stop);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "rx:status");
  EXPECT_EQ(all.back().second["message"], "stopped");

  // A second start replaces the first: the status shows the new source.
  Events second;
  auto params = kiwi_params(sim.port());
  params.host = "localhost";
  rx.start_kiwi(second.fn(), params, nullptr);
  {
    std::lock_guard lock(rx.status()->mutex);
    EXPECT_EQ(rx.status()->status.source, fmt::format("localhost:{}", sim.port()));
    EXPECT_TRUE(rx.status()->status.running);
  }
  rx.stop();
}

TEST(Receiver, CallbackExceptionsDoNotEndTheConnection) {
  KiwiSim sim;
  std::atomic<int> audio{0};
  Receiver rx;
  rx.start_kiwi(
      [&](std::string_view name, const Json&) {
        if (name == "rx:audio") ++audio;
        throw std::runtime_error("caller bug");
      },
      kiwi_params(sim.port()), nullptr);
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return has_text(c, "SET gen=0 mix=-1"); }, 5s));
  const std::vector<int16_t> samples(64);
  sim.send_snd(samples, 1);
  sim.send_snd(samples, 2);
  for (int i = 0; i < 50 && audio < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(audio, 2);
  rx.stop();
}

// ---- the same handle over an OpenWebRX connection ----

StartParams owrx_params(const testing::OwrxSim& sim) {
  StartParams p;
  p.url = fmt::format("http://127.0.0.1:{}/", sim.port());
  p.port = 0;
  p.freq_khz = 7100.0;
  p.mode = "usb";
  p.waterfall = true;  // an OpenWebRX connection carries its waterfall itself
  return p;
}

testing::OwrxSimOptions owrx_with_audio() {
  testing::OwrxSimOptions options;
  options.audio.emplace();
  options.audio->samples.assign(4800, 0.25f);
  return options;
}

bool received_audio(Events& events) {
  return events.wait([&] { return !events.named("rx:audio").empty(); });
}

TEST(Receiver, OpenWebRxConnectionReceivesTakesCommandsAndStops) {
  testing::OwrxSim sim(owrx_with_audio());
  Events events;
  Receiver rx;
  rx.start_kiwi(events.fn(), owrx_params(sim), nullptr);
  ASSERT_TRUE(received_audio(events));
  {
    std::lock_guard lock(rx.status()->mutex);
    EXPECT_EQ(rx.status()->status.source, fmt::format("127.0.0.1:{}", sim.port()));
    EXPECT_EQ(rx.status()->status.message, "receiving");
    EXPECT_TRUE(rx.status()->status.running);
  }
  // No waterfall thread: the connection thread takes the waterfall command.
  ASSERT_TRUE(rx.command(cmd::Waterfall{7120.0, 20}).has_value());
  ASSERT_TRUE(events.wait([&] {
    std::lock_guard lock(rx.status()->mutex);
    return rx.status()->status.wf_zoom == 14;
  }));
  ASSERT_TRUE(rx.command(cmd::Tune{"lsb", 7050.0, -3000, -200}).has_value());
  ASSERT_TRUE(sim.wait_for([](const auto& got) { return got.back().find("\"offset_freq\":-50000") != std::string::npos; }, 5s));

  rx.stop();
  const auto statuses = events.named("rx:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["running"], false);
  EXPECT_EQ(statuses.back()["message"], "stopped");
  EXPECT_EQ(rx.command(cmd::Tune{}).error(), "receiver is not running");
  for (int i = 0; i < 100 && sim.open_connections() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sim.open_connections(), 0);
}

TEST(Receiver, OpenWebRxServerCloseEndsTheConnectionWithItsReason) {
  testing::OwrxSim sim(owrx_with_audio());
  Events events;
  Receiver rx;
  rx.start_kiwi(events.fn(), owrx_params(sim), nullptr);
  ASSERT_TRUE(received_audio(events));
  sim.close(1000, "bye");
  ASSERT_TRUE(events.wait([&] {
    const auto statuses = events.named("rx:status");
    return !statuses.empty() && statuses.back()["running"] == false;
  }));
  const std::string want = fmt::format("OpenWebRX 127.0.0.1:{} closed the connection (1000 bye)", sim.port());
  EXPECT_EQ(events.named("rx:error"), std::vector<Json>{Json(want)});
  EXPECT_EQ(events.named("rx:status").back()["message"], want);
  EXPECT_EQ(rx.command(cmd::Tune{"usb", 7000.0, 200, 3000}).error(), "sending on a closed channel");
}

TEST(Receiver, OpenWebRxImmediateStopAndRestart) {
  testing::OwrxSim sim(owrx_with_audio());
  Events events;
  Receiver rx;
  rx.start_kiwi(events.fn(), owrx_params(sim), nullptr);
  rx.stop();
  // As over KiwiSDR: nothing after the stop's final status.
  const std::size_t at_stop = events.count();
  std::this_thread::sleep_for(500ms);
  const auto all = events.collected.all();
  EXPECT_EQ(all.size(), at_stop);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, "rx:status");
  EXPECT_EQ(all.back().second["message"], "stopped");

  // A restart while a connection runs: the first one's events end with the final status.
  Events first;
  rx.start_kiwi(first.fn(), owrx_params(sim), nullptr);
  ASSERT_TRUE(received_audio(first));
  Events second;
  rx.start_kiwi(second.fn(), owrx_params(sim), nullptr);
  const auto events_of_first = [&] { return first.collected.all(); };
  const auto seen = events_of_first();
  EXPECT_EQ(seen.back().first, "rx:status");
  EXPECT_EQ(seen.back().second["message"], "stopped");
  ASSERT_TRUE(received_audio(second));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_of_first().size(), seen.size());
  rx.stop();
  // The loops say goodbye before the simulator goes away, so none of them ends with an error.
  for (int i = 0; i < 100 && sim.open_connections() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sim.open_connections(), 0);
}

// Several threads start, steer, restart, stop and drop receivers of both kinds at once. The last
// connections are still ending (and writing log records as their servers vanish) while the test
// returns and the process exits: under ThreadSanitizer that exit must race with none of them.
TEST(Receiver, StartedAndStoppedFromSeveralThreads) {
  KiwiSim kiwi;
  testing::OwrxSim owrx(owrx_with_audio());
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      auto events = std::make_shared<Events>();
      for (int round = 0; round < 6; ++round) {
        StartParams params = t % 2 == 0 ? kiwi_params(kiwi.port()) : owrx_params(owrx);
        params.waterfall = round % 2 == 0;
        Receiver rx;
        rx.start_kiwi(feeding(events), params, nullptr);
        (void)rx.command(cmd::Tune{"lsb", 7050.0 + round, -2700, -300});
        (void)rx.command(cmd::Waterfall{7050.0, 3});
        if (round % 3 == 0) {
          rx.stop();
        } else if (round % 3 == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50 * t));
          rx.start_kiwi(feeding(events), params, nullptr);  // replaces the first connection
          rx.stop();
        }  // else dropped while it runs: its loops end on their own
      }
      EXPECT_TRUE(events->wait([&] { return !events->named("rx:status").empty(); }));
    });
  }
  for (auto& c : callers) c.join();
}

// A program may end while a connection is in the middle of its loop: its static objects are
// destroyed while the connection thread still draws waterfall lines (with the spectrum of the
// audio, in USB). Under a sanitizer, a thread that touches a destroyed object fails the exit.
TEST(Receiver, TheProgramMayExitWhileAConnectionRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts threads of its own
  EXPECT_EXIT(
      {
        testing::OwrxSimOptions options = owrx_with_audio();
        options.wf_interval = 50ms;
        testing::OwrxSim sim(options);
        auto events = std::make_shared<Events>();
        Receiver rx;
        rx.start_kiwi(feeding(events), owrx_params(sim), nullptr);
        const bool drawing = events->wait([&] { return events->named("rx:wf").size() >= 10; }, 30s);
        std::exit(drawing ? 0 : 3);  // no unwinding: the server and the connection run on
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvid::receiver
