// The station over the simulated receivers of both kinds, speaking the real protocols: receivers
// that close, refuse, are full or stall do not keep the others from decoding, they come back on
// the back-off schedule of the station's (manual) clock, and a hundred reconnects leave no thread
// or descriptor behind.
#include "corvid/station/station.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/threads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace corvid::station {
namespace {

using namespace std::chrono_literals;

constexpr double kNoon = 1'797'638'400.0 + 12 * 3600.0;  // 2026-12-19 12:00 UTC

// A loopback port on which nothing listens.
uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

ReceiverConfig kiwi_at(std::string name, uint16_t port, std::vector<std::string> decoders = {"cw"}) {
  ReceiverConfig rx;
  rx.name = std::move(name);
  rx.host = "127.0.0.1";
  rx.port = port;
  rx.tuning = Tuning{7030.0, "cw", 300, 700, std::move(decoders)};
  return rx;
}

struct Collected {
  std::mutex mutex;
  std::vector<Record> records;
  RecordFn fn() {
    return [this](const Record& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    };
  }
  std::vector<Record> of(std::string_view receiver, Kind kind, std::string_view text = {}) {
    std::lock_guard lock(mutex);
    std::vector<Record> out;
    for (const auto& r : records) {
      if (r.receiver == receiver && r.kind == kind && (text.empty() || r.text == text)) out.push_back(r);
    }
    return out;
  }
};

// Seconds between the connections of a receiver, on the station's clock.
std::vector<double> gaps(const std::vector<Record>& connecting) {
  std::vector<double> out;
  for (std::size_t i = 1; i < connecting.size(); ++i) out.push_back(connecting[i].time - connecting[i - 1].time);
  return out;
}

TEST(LiveStation, FailingReceiversComeBackOnScheduleWhileTheOthersDecode) {
  auto cw = testing::KiwiSim::playing(testing::to_pcm16(testing::cw_signal("CQ CQ DE K1ABC K1ABC K ", 12000)), 12000);
  testing::KiwiSim healthy(cw);
  testing::KiwiSim closer(testing::KiwiSim::playing(testing::to_pcm16(testing::cw_signal("TEST ", 12000)), 12000));
  testing::KiwiSimOptions full;
  full.auth_reply = "too_busy=3";
  testing::KiwiSim busy(full);
  testing::OwrxSimOptions stalling;
  stalling.audio.emplace();
  stalling.audio->samples.clear();
  double phase = 0.0;
  testing::append_tone(stalling.audio->samples, 48000.0, 1000.0, 2.0, 0.3, phase);
  testing::OwrxSimOptions streaming = stalling;
  stalling.stall_after = 40;
  testing::OwrxSim staller(stalling);
  testing::OwrxSim owrx_closer(streaming);

  StationConfig config;
  config.call = "N0CALL";
  config.receivers = {kiwi_at("healthy", healthy.port()), kiwi_at("closer", closer.port()),
                      kiwi_at("refused", closed_port()), kiwi_at("busy", busy.port())};
  ReceiverConfig owrx;
  owrx.name = "staller";
  owrx.kind = ServerKind::openwebrx;
  owrx.url = fmt::format("http://127.0.0.1:{}/", staller.port());
  owrx.tuning = Tuning{7030.0, "usb", 200, 3000, {}};
  config.receivers.push_back(owrx);
  owrx.name = "owrx-closer";
  owrx.url = fmt::format("http://127.0.0.1:{}/", owrx_closer.port());
  config.receivers.push_back(owrx);

  auto clock = std::make_shared<util::ManualClock>(kNoon);
  Collected got;
  StationOptions options;
  options.clock = clock;
  options.on_record = got.fn();
  options.seed = 3;
  Station station(config, {}, options);
  // One second of the station's clock per 50 ms: minutes of back-off in seconds of test.
  constexpr int kSteps = 200;
  for (int step = 0; step < kSteps; ++step) {
    station.poll();
    if (step % 20 == 19) closer.close("SND", 1000, "time limit");
    if (step % 20 == 9) owrx_closer.close(1000, "time limit");
    std::this_thread::sleep_for(50ms);
    clock->advance_seconds(1.0);
  }
  const auto report = station.report();
  const auto find = [&](std::string_view name) {
    return *std::ranges::find(report.receivers, name, &ReceiverReport::name);
  };

  // The healthy receiver decoded all along, on its first connection.
  EXPECT_EQ(find("healthy").reconnects, 0u);
  EXPECT_EQ(find("healthy").state, "receiving");
  const auto text = got.of("healthy", Kind::text);
  ASSERT_FALSE(text.empty());
  EXPECT_GE(text.back().time, kNoon + kSteps - 40);  // still decoding at the end
  std::string heard;
  for (const auto& r : text) heard += r.text;
  EXPECT_NE(heard.find("K1ABC"), std::string::npos) << heard;
  EXPECT_TRUE(healthy.wait_for([](const auto& cmds) {
    return std::ranges::any_of(cmds, [](const auto& c) { return c.text == "SET ident_user=N0CALL"; });
  }, 1s));

  // Refused at the door: 5 s doubling, but never sooner than 10 s after the last try.
  const auto refused = gaps(got.of("refused", Kind::state, "connecting"));
  ASSERT_GE(refused.size(), 4u);
  const double bases[] = {5, 10, 20, 40, 80};
  for (std::size_t i = 0; i < refused.size() && i < std::size(bases); ++i) {
    EXPECT_GE(refused[i], std::max(10.0, bases[i] * 0.8) - 0.01) << i;
    EXPECT_LE(refused[i], std::max(10.0, bases[i] * 1.2) + 2.0) << i;
  }
  EXPECT_NE(find("refused").last_error.find("Connection refused"), std::string::npos);
  // Full: never sooner than 15 s.
  const auto full_gaps = gaps(got.of("busy", Kind::state, "connecting"));
  ASSERT_GE(full_gaps.size(), 2u);
  for (const double gap : full_gaps) EXPECT_GE(gap, 15.0);
  EXPECT_EQ(find("busy").last_error, "KiwiSDR: receiver is full (all channels busy)");
  // Closed every 20 s: back each time.
  EXPECT_GE(find("closer").reconnects, 3u);
  EXPECT_NE(find("closer").last_error.find("closed the connection (1000 time limit)"), std::string::npos);
  EXPECT_GE(find("owrx-closer").reconnects, 3u);
  EXPECT_FALSE(got.of("owrx-closer", Kind::state, "receiving").empty());
  // Stalled: noticed by its silence and started again.
  EXPECT_GE(find("staller").reconnects, 1u);
  EXPECT_FALSE(got.of("staller", Kind::state, "receiving").empty());
  const auto staller_waits = got.of("staller", Kind::state, "waiting");
  ASSERT_FALSE(staller_waits.empty());
  EXPECT_EQ(staller_waits[0].detail["reason"], "no audio for 30 s");
}

TEST(LiveStation, AHundredReconnectsLeaveNoThreadOrDescriptorBehind) {
  testing::KiwiSimOptions full;
  full.auth_reply = "too_busy=3";
  testing::KiwiSim busy(full);
  StationConfig config;
  config.receivers = {kiwi_at("busy", busy.port(), {"ft8", "cw"})};
  auto clock = std::make_shared<util::ManualClock>(kNoon);
  StationOptions options;
  options.clock = clock;
  Station station(config, {}, options);

  const auto reconnect = [&] {
    station.poll();  // connects
    for (int i = 0; i < 2000 && station.report().receivers[0].state != "waiting"; ++i) {
      std::this_thread::sleep_for(2ms);
      station.poll();
    }
    clock->advance_seconds(721.0);  // past the longest back-off and its jitter
  };
  for (int i = 0; i < 5; ++i) reconnect();  // every lazily made thing exists now
  std::this_thread::sleep_for(200ms);
  const std::size_t threads = testing::running_threads();
  const std::size_t descriptors = open_descriptors();
  for (int i = 0; i < 100; ++i) reconnect();
  EXPECT_EQ(station.report().receivers[0].reconnects, 104u);
  // The joiners of the stopped connections end by themselves, and the simulator closes its side
  // of each connection when it sees the close: both take a moment on a loaded machine.
  for (int i = 0; i < 1000 && (testing::running_threads() > threads || open_descriptors() > descriptors); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(testing::running_threads(), threads);
  EXPECT_LE(open_descriptors(), descriptors);
}

}  // namespace
}  // namespace corvid::station
