// The audio chain in process, on a manual clock: the first block and the audio events, the
// status cadence, and slot decodes that take their time or fail without holding up the audio.
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/util/clock.hpp"
#include "tests/collectors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace corvid::receiver {
namespace {

using namespace std::chrono_literals;

struct ChainFixture {
  Events events;
  StatusHandle status = std::make_shared<SharedStatus>();
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(1'700'000'000.0);
  StartParams params;

  AudioChain make(playback::SharedHandle playback = nullptr) {
    status->status = RxStatus::default_for("h:1");
    return AudioChain(events.callback(), status, params, nullptr, std::move(playback), clock);
  }
};

TEST(AudioChain, FirstBlockMarksReceivingAndAudioBecomesPcm) {
  ChainFixture f;
  auto chain = f.make();
  f.status->status.message = "connecting";
  const std::vector<float> block = {1.0f, -1.0f, 2.0f, -2.0f, 0.5f, 0.0f};
  chain.push(block, false, 0.0f);
  EXPECT_EQ(f.status->status.message, "receiving");
  EXPECT_EQ(f.status->status.smeter_db, -127.0f);  // no S-meter given

  const auto audio = f.events.named("rx:audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]["rate"], 12000);
  const auto bytes = b64_decode(audio[0]["pcm"].get<std::string>());
  ASSERT_EQ(bytes.size(), 12u);
  std::vector<int16_t> pcm;
  for (std::size_t i = 0; i < bytes.size(); i += 2) pcm.push_back(int16_t(bytes[i] | bytes[i + 1] << 8));
  EXPECT_EQ(pcm, (std::vector<int16_t>{32767, -32767, 32767, -32768, 16383, 0}));

  f.status->status.message = "other";
  const std::vector<float> two = {0.1f, 0.2f};
  chain.push(two, true, -73.5f);
  EXPECT_EQ(f.status->status.message, "other");  // only the first block touches it
  EXPECT_EQ(f.status->status.smeter_db, -73.5f);
  const auto pcm2 = f.events.named("rx:audio").back()["pcm"].get<std::string>();
  EXPECT_EQ(pcm2.size(), 8u);
  EXPECT_TRUE(pcm2.ends_with("=="));
}

TEST(AudioChain, AudioOffOrPlaybackSendsNoEvents) {
  ChainFixture f;
  auto playback = std::make_shared<playback::Shared>();
  playback->set_active(true);
  auto to_device = f.make(playback);
  const std::vector<float> block(100, 0.25f);
  to_device.push(block, false, 0.0f);
  EXPECT_EQ(playback->queued(), 100u);
  EXPECT_TRUE(f.events.named("rx:audio").empty());

  to_device.handle_cmd(cmd::Audio{false});
  to_device.push(block, false, 0.0f);
  EXPECT_EQ(playback->queued(), 100u);
  EXPECT_FALSE(f.status->status.audio);
}

// A watcher sees the audio flow, and how loud it is, with audio events off.
TEST(AudioChain, MetersEveryBlockWithoutAudioEvents) {
  ChainFixture f;
  f.params.audio = false;
  auto chain = f.make();
  EXPECT_EQ(f.status->audio_level().samples, 0u);
  EXPECT_EQ(f.status->audio_level().level_dbfs, -std::numeric_limits<float>::infinity());
  chain.push(std::vector<float>(100, 0.25f), false, 0.0f);
  EXPECT_EQ(f.status->audio_level().samples, 100u);
  EXPECT_NEAR(f.status->audio_level().level_dbfs, -12.04f, 0.01f);
  chain.push(std::vector<float>{1.0f, -1.0f}, false, 0.0f);
  EXPECT_NEAR(f.status->audio_level().level_dbfs, 0.0f, 1e-4f);  // the latest block only
  chain.push(std::vector<float>(50, 0.0f), false, 0.0f);
  chain.push(std::vector<float>{}, false, 0.0f);
  EXPECT_EQ(f.status->audio_level().samples, 152u);
  EXPECT_EQ(f.status->audio_level().level_dbfs, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(f.events.named("rx:audio").empty());
}

TEST(AudioChain, StatusAtMostEveryHalfSecondWithTheSlotClock) {
  ChainFixture f;
  f.params.ft8 = true;
  auto chain = f.make();
  chain.tick();
  EXPECT_TRUE(f.events.named("rx:status").empty());  // construction counts as the last one
  f.clock->advance(std::chrono::milliseconds(600));
  chain.tick();
  f.clock->advance(std::chrono::milliseconds(300));
  chain.tick();
  ASSERT_EQ(f.events.named("rx:status").size(), 1u);
  f.clock->advance(std::chrono::milliseconds(300));
  chain.tick();
  const auto statuses = f.events.named("rx:status");
  ASSERT_EQ(statuses.size(), 2u);
  // 1 700 000 000 is 5 s into a 15 s slot; 1.2 s have passed since.
  EXPECT_NEAR(statuses[1]["slot_sec"].get<double>(), 6.2, 1e-3);

  chain.set_rate(11025);
  chain.handle_cmd(cmd::Tune{"lsb", 7100.0, -2700, -300});
  chain.handle_cmd(cmd::Decoder{"cw"});
  const auto& s = f.status->status;
  EXPECT_EQ(s.sample_rate, 11025u);
  EXPECT_EQ(s.mode, "lsb");
  EXPECT_EQ(s.freq_khz, 7100.0);
  EXPECT_EQ(s.lo_cut, -2700);
  EXPECT_EQ(s.decoder, "cw");
  EXPECT_EQ(chain.mode(), "lsb");
}

constexpr double kSlotStart = 1'699'999'920.0;  // a whole multiple of 15 s

// Holds a slot decode until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

struct ChainRun {
  Events events;
  Decodes decodes;
  StatusHandle status = std::make_shared<SharedStatus>();
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(kSlotStart);
  StartParams params = [] {
    StartParams p;
    p.freq_khz = 14074.0;
    p.ft8 = true;
    return p;
  }();

  SlotTrackerHandle slots = std::make_shared<SlotTracker>();

  AudioChain make(SlotDecoders decoders) {
    return AudioChain(events.callback(), status, params, decodes.callback(), nullptr, clock,
                      std::move(decoders), slots);
  }
};

// `seconds` of silence as a KiwiSDR loop delivers it: 512-sample frames in real time on the
// manual clock, a tick after each.
void play(AudioChain& chain, util::ManualClock& clock, double seconds) {
  const std::vector<float> frame(512);
  for (double t = 0.0; t < seconds; t += 512.0 / 12000.0) {
    chain.push(frame, true, -80.0f);
    clock.advance(std::chrono::nanoseconds(512'000'000'000 / 12000));
    chain.tick();
  }
}

TEST(LiveDecoding, ASlowSlotDecodeNeverHoldsUpTheAudio) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<Collected<int>>();
  SlotDecoders slow;
  slow.ft8 = [gate, started](std::span<const float>, uint32_t, bool, const ft8::EarlierPass*, ft8::SlotRemainder*) {
    started->add(1);
    gate->wait();  // a decode that takes as long as the test wants
    return std::vector<ft8::Ft8Decode>{{"CQ K1ABC FN42", -10.0f, 0.1f, 1000.0f, 20}};
  };
  ChainRun run;
  {
    auto chain = run.make(slow);
    play(chain, *run.clock, 14.8);
    ASSERT_TRUE(started->wait([](const auto& s) { return s.size() == 1; }));
    const auto audio_before = run.events.named("rx:audio").size();
    const auto status_before = run.events.named("rx:status").size();
    // Had push or tick waited for the decode, this would never end.
    play(chain, *run.clock, 5.0);
    EXPECT_GE(run.events.named("rx:audio").size(), audio_before + 117);
    EXPECT_GE(run.events.named("rx:status").size(), status_before + 9);
    EXPECT_TRUE(run.decodes.collected.all().empty());
    // The early pass decodes, the complete pass decodes or waits for a worker.
    const SlotLoad load = run.slots->load();
    EXPECT_EQ(load.waiting + load.decoding, 2u);
  }
  // The chain is gone; the slot decodes own what they work on and still deliver, each message once.
  gate->release();
  EXPECT_TRUE(run.slots->wait_idle(5s)) << "the slot decode outlived its delivery";
  ASSERT_EQ(started->all().size(), 2u);
  ASSERT_EQ(run.decodes.collected.all().size(), 1u);
  EXPECT_EQ(run.decodes.collected.all()[0].text, "CQ K1ABC FN42");
}

TEST(LiveDecoding, AFailingSlotDecodeEndsOnlyItsThread) {
  auto calls = std::make_shared<Collected<int>>();
  SlotDecoders failing;
  failing.ft8 = [calls](std::span<const float>, uint32_t, bool, const ft8::EarlierPass*, ft8::SlotRemainder*) -> std::vector<ft8::Ft8Decode> {
    calls->add(1);
    throw std::runtime_error("decoder bug");
  };
  ChainRun run;
  auto chain = run.make(failing);
  play(chain, *run.clock, 30.1);  // two slots, each decoded early and complete
  ASSERT_TRUE(calls->wait([](const auto& c) { return c.size() == 4; }));
  EXPECT_TRUE(run.slots->wait_idle(5s));
  EXPECT_TRUE(run.decodes.collected.all().empty());
}

TEST(LiveDecoding, StatusSlotSecondsCountWithinTheCurrentSlot) {
  ChainRun run;
  run.clock->set_unix_seconds(kSlotStart + 5.0);
  auto chain = run.make({});
  const auto tick_at = [&](double s) {
    run.clock->advance_seconds(kSlotStart + s - run.clock->unix_seconds());
    chain.tick();
    return run.events.named("rx:status").back()["slot_sec"].get<double>();
  };
  EXPECT_NEAR(tick_at(14.3), 14.3, 1e-3);
  tick_at(14.75);  // hands the slot over (no status: too soon), the clock moves to the next slot
  EXPECT_NEAR(tick_at(14.9), 14.9, 1e-3);  // still the old slot, not 0.1 s before the next one
  EXPECT_NEAR(tick_at(15.6), 0.6, 1e-3);
  EXPECT_NEAR(tick_at(46.0), 1.0, 1e-3);   // a long pause: the slot of the current time
  chain.handle_cmd(cmd::Ft8{false, false});
  EXPECT_EQ(tick_at(47.0), 0.0);
}

}  // namespace
}  // namespace corvid::receiver
