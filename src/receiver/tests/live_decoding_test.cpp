// Live decoding over a simulated KiwiSDR: every decoder chosen by name, several on one
// connection, FT8 slots on the wall clock, and a stopped connection's events.
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/receiver/kiwi_loops.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/util/channel.hpp"
#include "tests/collectors.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvid::receiver {
namespace {

using namespace std::chrono_literals;

constexpr double kSlotStart = 1'699'999'920.0;  // a whole multiple of 15 s

// ---------------------------------------------------------------------------------------------
// Over a simulated KiwiSDR

std::vector<float> fixture(const std::string& name, uint32_t& rate) {
  const auto path = std::filesystem::path(CORVID_FIXTURES_DIR) / name;
  auto wav = rxbench::read_wav(rxbench::read_file(path.string()).value());
  rate = wav.value().rate;
  return std::move(wav->samples);
}

testing::KiwiSimOptions playing(std::span<const float> audio, uint32_t rate, double speed) {
  auto options = testing::KiwiSim::playing(testing::to_pcm16(audio), rate);
  options.audio->loop = false;
  options.audio->speed = speed;
  return options;
}

StartParams listening(uint16_t port, std::string decoder) {
  StartParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.freq_khz = 14074.0;
  p.audio = false;
  p.decoder = std::move(decoder);
  return p;
}

std::string joined_text(const Events& events) {
  std::string text;
  for (const auto& body : events.named("rx:text")) text += body["text"].get<std::string>();
  return text;
}

bool has_picture_event(const Events& events, std::string_view kind, std::string_view mode) {
  for (const auto& body : events.named("rx:sstv")) {
    if (body["kind"] == kind && body["mode"] == mode) return true;
  }
  return false;
}

TEST(LiveDecoding, EveryDecoderChosenByNameOverASimulatedReceiver) {
  struct Case {
    const char* name;
    std::function<testing::KiwiSimOptions()> sim;
    std::function<bool(const Events&, const Decodes&)> heard;
  };
  const auto from_fixture = [](const char* file, double speed) {
    return [file, speed] {
      uint32_t rate = 0;
      const auto audio = fixture(file, rate);
      return playing(audio, rate, speed);
    };
  };
  const auto text_with = [](const char* word) {
    return [word](const Events& e, const Decodes&) { return joined_text(e).find(word) != std::string::npos; };
  };
  const auto picture = [](const char* mode) {
    return [mode](const Events& e, const Decodes&) {
      return has_picture_event(e, "start", mode) && has_picture_event(e, "line", mode) &&
             has_picture_event(e, "done", mode);
    };
  };
  testing::FaxTxOptions fax;
  fax.phasing_s = 4.0;
  fax.black_after_s = 1.0;
  const std::vector<Case> cases{
      // The 8000 Hz recordings also make the chain rebuild the text decoders for the rate announced.
      {"cw", from_fixture("digi/cw_ebook2cw_8k.wav", 2.0), text_with("DL1ABC")},
      {"rtty", from_fixture("digi/rtty_minimodem_8k.wav", 2.0), text_with("DL1ABC")},
      {"psk31", [] { return playing(testing::psk31_signal("CQ CQ DE K1ABC K1ABC PSE K", 12000), 12000, 2.0); },
       text_with("K1ABC")},
      {"aprs", from_fixture("aprs/gen_packets_12000.wav", 2.0),
       [](const Events& e, const Decodes&) {
         const auto packets = e.named("rx:aprs");
         return packets.size() == 5 && packets[0]["src"] == "N0CALL-9" && packets[4]["kind"] == "message";
       }},
      {"sstv",
       [] { return playing(testing::sstv_transmit("Robot 36", testing::sstv_test_card(320, 240), 12000), 12000, 4.0); },
       picture("Robot 36")},
      {"fax", [fax] { return playing(testing::fax_transmit(testing::fax_test_chart(20), 12000, fax), 12000, 4.0); },
       picture("FAX")},
      {"msk144", from_fixture("msk144/msk144sim_k1abc_w9xyz_en37.wav", 1.0),
       [](const Events&, const Decodes& d) {
         const auto all = d.collected.all();
         return !all.empty() && all[0].text == "K1ABC W9XYZ EN37" && all[0].mode == "MSK144";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::KiwiSim sim(c.sim());
    auto events = std::make_shared<Events>();
    auto decodes = std::make_shared<Decodes>();
    Receiver rx;
    rx.start_kiwi(feeding(events), listening(sim.port(), c.name), feeding(decodes));
    EXPECT_TRUE(events->wait([&] { return c.heard(*events, *decodes); }, 60s));
    if (std::string_view(c.name) != "msk144") {
      EXPECT_TRUE(decodes->collected.all().empty());
    }
    rx.stop();
  }
}

// A station runs several decoders on one receiver: CW and then APRS on the same stream, each
// decoded by its own decoder while the other listens too.
TEST(LiveDecoding, SeveralDecodersOnOneConnection) {
  std::vector<float> audio = testing::cw_signal("CQ CQ DE K1ABC K1ABC K", 12000);
  uint32_t rate = 0;
  const auto packets = fixture("aprs/gen_packets_12000.wav", rate);
  ASSERT_EQ(rate, 12000u);
  audio.insert(audio.end(), packets.begin(), packets.end());
  testing::KiwiSim sim(playing(audio, 12000, 2.0));
  auto events = std::make_shared<Events>();
  Receiver rx;
  StartParams params = listening(sim.port(), "aprs");
  params.decoders = {"cw"};
  rx.start_kiwi(feeding(events), params, nullptr);
  {
    std::lock_guard lock(rx.status()->mutex);
    EXPECT_EQ(rx.status()->status.decoder, "cw,aprs");
    EXPECT_FALSE(rx.status()->status.ft8);
  }
  EXPECT_TRUE(events->wait([&] {
    return joined_text(*events).find("K1ABC") != std::string::npos && events->named("rx:aprs").size() == 5;
  }, 60s));
  // The set replaced live, FT8 joining the two.
  ASSERT_TRUE(rx.command(cmd::Decoders{{"aprs", "ft8", "cw"}}));
  EXPECT_TRUE(events->wait([&] {
    const auto statuses = events->named("rx:status");
    return !statuses.empty() && statuses.back()["ft8"] == true && statuses.back()["decoder"] == "aprs,cw";
  }, 10s));
  rx.stop();
}

// Wall and monotonic time running `speed` times faster than real time from `unix_start` on, for
// a receiver and a simulated KiwiSDR that plays its audio that much faster: a slot passes in a
// fraction of its length, and both sides still agree on where it begins.
class FastClock final : public util::Clock {
 public:
  FastClock(double unix_start, double speed)
      : start_(std::chrono::steady_clock::now()), unix_start_(unix_start), speed_(speed) {}
  Instant now() const override {
    return start_ + std::chrono::duration_cast<Instant::duration>((std::chrono::steady_clock::now() - start_) * speed_);
  }
  double unix_seconds() const override {
    return unix_start_ + speed_ * std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  Instant start_;
  double unix_start_;
  double speed_;
};

// An FT8 slot from ft8sim played by a simulated KiwiSDR on the slot clock: the live decodes carry
// the dt that the same audio gives offline, and the station that starts 2.5 s late, whose signal
// runs past the slot's end, is decoded live too.
TEST(LiveDecoding, Ft8LiveDtIsTheOfflineDtAndLateStartersDecode) {
  constexpr double kSpeed = 2.0;
  uint32_t rate = 0;
  const auto audio = fixture("ft8/ft8sim_late.wav", rate);
  const auto offline = ft8::decode(audio, rate, false);
  ASSERT_EQ(offline.size(), 4u);

  auto clock = std::make_shared<FastClock>(kSlotStart - 2.0, kSpeed);
  auto options = playing(audio, rate, kSpeed);
  options.audio->align_s = 15.0;
  options.audio->wall_seconds = [clock] { return clock->unix_seconds(); };
  testing::KiwiSim sim(options);

  auto decodes = std::make_shared<Decodes>();
  auto status = std::make_shared<SharedStatus>();
  auto tracker = std::make_shared<SlotTracker>();
  StartParams params = listening(sim.port(), "");
  params.ft8 = true;
  auto [tx, rx] = util::channel<RadioCmd>();
  stream::LoopContext context(std::move(rx));
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.status = status;
  context.params = params;
  context.clock = clock;
  context.make_sink = [=]() -> std::unique_ptr<stream::AudioSink> {
    return std::make_unique<AudioChain>(nullptr, status, params, make_decode_callback(feeding(decodes)), nullptr,
                                        clock, SlotDecoders{}, tracker);
  };
  const stream::StopFlag stop = context.stop;
  auto outcome = std::async(std::launch::async, [context = std::move(context)]() mutable {
    return snd_loop(std::move(context));
  });
  const bool all = decodes->collected.wait([&](const auto& got) { return got.size() >= offline.size(); }, 60s);
  stop->store(true);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  EXPECT_TRUE(tracker->wait_idle(60s));
  ASSERT_TRUE(all) << decodes->collected.all().size() << " decodes";
  const auto live = decodes->collected.all();
  EXPECT_EQ(live.size(), offline.size()) << "a message delivered twice";
  for (const auto& off : offline) {
    SCOPED_TRACE(off.text);
    const auto found = std::find_if(live.begin(), live.end(), [&](const RxDecode& d) { return d.text == off.text; });
    ASSERT_NE(found, live.end()) << "not decoded live";
    EXPECT_NEAR(found->dt, off.dt, 0.05);
    EXPECT_NEAR(found->freq_hz, off.freq, 1.0);
    EXPECT_EQ(found->utc, "221200");  // kSlotStart
  }
}

TEST(LiveDecoding, AStoppedConnectionsEventsAreDropped) {
  std::vector<float> cw = testing::cw_signal("CQ CQ DE K1ABC K1ABC K", 12000);
  auto options = playing(cw, 12000, 2.0);
  options.audio->loop = true;
  testing::KiwiSim sim(options);
  auto events = std::make_shared<Events>();
  Receiver rx;
  rx.start_kiwi(feeding(events), listening(sim.port(), "cw"), nullptr);
  ASSERT_TRUE(events->wait([&] { return !events->named("rx:text").empty(); }, 30s));
  rx.stop();
  const std::size_t at_stop = events->count();
  std::this_thread::sleep_for(1s);  // the connection thread decodes on until it sees the stop
  EXPECT_EQ(events->count(), at_stop);
  const auto all = events->collected.all();
  EXPECT_EQ(all.back().first, "rx:status");
  EXPECT_EQ(all.back().second["message"], "stopped");
}

}  // namespace
}  // namespace corvid::receiver
