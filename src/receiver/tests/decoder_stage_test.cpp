// The audio chain's decoder stage on a manual clock: selection by name, the rate rules, the slot
// clocks and hand-overs, retuning, and the records and events the decoders turn into.
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/ft8.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/wspr.hpp"
#include "decoder_stage.hpp"
#include "msk_feed.hpp"
#include "picture_feed.hpp"
#include "aprs_feed.hpp"
#include "tests/collectors.hpp"
#include "text_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <typeinfo>

namespace corvid::receiver {
namespace {

using namespace std::chrono_literals;

// 1 699 999 920 is a whole multiple of 120 s (and so of 15 s and 7.5 s).
constexpr double kSlotStart = 1'699'999'920.0;

// A ramp, so that a test can tell which samples were handed over.
std::vector<float> ramp(std::size_t n, float first = 0.0f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = first + static_cast<float>(i);
  return out;
}

// Slot decoders that only record what they were given, and answer with fixed results.
struct StandIns {
  Collected<std::vector<float>> ft8_slots;
  Collected<std::vector<float>> wspr_slots;
  std::vector<ft8::Ft8Decode> ft8_results;
  std::vector<wspr::WsprDecode> wspr_results;

  // The results are copied in: a slot thread still answers after the test has seen its slot.
  SlotDecoders decoders() {
    SlotDecoders d;
    d.ft8 = [this, results = ft8_results](std::span<const float> s, uint32_t, bool, const ft8::EarlierPass*, ft8::SlotRemainder*) {
      ft8_slots.add({s.begin(), s.end()});
      return results;
    };
    d.wspr = [this, results = wspr_results](std::span<const float> s, uint32_t, double) {
      wspr_slots.add({s.begin(), s.end()});
      return results;
    };
    return d;
  }
};

struct StageFixture {
  // Slot decodes write into the members below: none may outlive the test. Once they have ended,
  // taking each collector's lock orders their last writes before the members go.
  ~StageFixture() {
    EXPECT_TRUE(slot_tracker->wait_idle(120s)) << "a slot decode is still running";
    (void)events.count();
    (void)decodes.collected.all();
    (void)stand_ins.ft8_slots.all();
    (void)stand_ins.wspr_slots.all();
  }

  SlotTrackerHandle slot_tracker = std::make_shared<SlotTracker>();
  Events events;
  Decodes decodes;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(kSlotStart);
  StartParams params = [] {
    StartParams p;
    p.freq_khz = 14074.0;
    return p;
  }();
  StandIns stand_ins;

  ChainView view(uint32_t rate = 12000) const {
    return {params.mode, params.freq_khz, params.lo_cut, params.hi_cut, rate};
  }
  std::unique_ptr<DecoderStage> make() {
    return std::make_unique<DecoderStage>(Outlets{events.callback(), decodes.callback(), clock}, params,
                                          stand_ins.decoders(), slot_tracker);
  }
  // A tick `seconds` after kSlotStart.
  void tick_at(DecoderStage& stage, double seconds, uint32_t rate = 12000) {
    clock->set_unix_seconds(kSlotStart + seconds);
    stage.schedule_slots(clock->unix_seconds(), view(rate));
  }
};

// Feeds `audio` in blocks of 512, as a KiwiSDR delivers it.
void feed(DecoderStage& stage, std::span<const float> audio, const ChainView& chain) {
  for (std::size_t at = 0; at < audio.size(); at += 512) {
    stage.push(audio.subspan(at, std::min<std::size_t>(512, audio.size() - at)), chain);
  }
}

// `seconds` of silence from `from` seconds after kSlotStart on, in real time as a KiwiSDR delivers
// it: a block of 512 samples, then a tick.
void play_live(StageFixture& f, DecoderStage& stage, double seconds, double from = 0.0) {
  const std::vector<float> block(512);
  for (double t = 512.0 / 12000.0; t < seconds + 1e-9; t += 512.0 / 12000.0) {
    f.clock->set_unix_seconds(kSlotStart + from + t);
    stage.push(block, f.view());
    stage.schedule_slots(f.clock->unix_seconds(), f.view());
  }
}

std::string joined_text(const Events& events) {
  std::string text;
  for (const auto& body : events.named("rx:text")) text += body["text"].get<std::string>();
  return text;
}

TEST(DecoderStage, NamesSelectTheirDecodersExactly) {
  struct Case {
    const char* name;
    const std::type_info* type;  // nullptr: no decoder besides the classifier
  };
  const Case cases[] = {{"cw", &typeid(TextFeed)},    {"rtty", &typeid(TextFeed)},
                        {"psk31", &typeid(TextFeed)}, {"sstv", &typeid(SstvFeed)},
                        {"fax", &typeid(FaxFeed)},    {"aprs", &typeid(AprsFeed)},
                        {"msk144", &typeid(MskFeed)}, {"CW", nullptr},
                        {"wspr", nullptr},            {"", nullptr},
                        {"cw ", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageFixture f;
    f.params.decoder = c.name;
    auto stage = f.make();
    EXPECT_EQ(stage->decoder(), c.name);
    if (c.type == nullptr) {
      EXPECT_TRUE(stage->named().empty());
    } else {
      ASSERT_EQ(stage->named().size(), 1u);
      EXPECT_EQ(typeid(*stage->named()[0]), *c.type);
    }
  }
  // The Decoder command replaces the decoders; MSK144 is made on the first block only.
  StageFixture f;
  f.params.decoder = "cw";
  auto stage = f.make();
  stage->select("msk144", f.view());
  ASSERT_EQ(stage->named().size(), 1u);
  EXPECT_EQ(stage->named()[0]->built_rate(), 0u);
  stage->push(std::vector<float>(512), f.view());
  EXPECT_EQ(stage->named()[0]->built_rate(), 12000u);
  stage->select("nothing", f.view());
  EXPECT_TRUE(stage->named().empty());
}

TEST(DecoderStage, CwSearchesTheTonesOfAnyPassband) {
  struct Case {
    int32_t lo, hi;
    float low, high;
  };
  const Case cases[] = {{-3000, -200, 200.0f, 3000.0f},
                        {300, 700, 300.0f, 700.0f},
                        {700, 300, 300.0f, 700.0f},
                        {-700, 700, 700.0f, 700.0f},
                        {INT32_MIN, 0, 0.0f, 2147483648.0f}};
  for (const auto& c : cases) {
    EXPECT_EQ(cw_search_range(c.lo, c.hi), std::make_pair(c.low, c.high)) << c.lo << " " << c.hi;
  }

  // Lower sideband: the tones lie 200 to 3000 Hz below the dial, and CW is decoded there.
  StageFixture f;
  f.params.decoder = "cw";
  f.params.mode = "lsb";
  f.params.lo_cut = -3000;
  f.params.hi_cut = -200;
  f.params.freq_khz = 7030.0;
  auto stage = f.make();
  testing::CwSignal cw;
  cw.tone_hz = 700.0;
  cw.lead_s = 0.5;
  cw.noise = testing::Noise{20.0, 3};
  feed(*stage, testing::cw_signal("CQ CQ DE K1ABC K1ABC K", 12000, cw), f.view());
  EXPECT_NE(joined_text(f.events).find("K1ABC"), std::string::npos) << joined_text(f.events);
  const auto text = f.events.named("rx:text");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0]["mode"], "CW");
  EXPECT_EQ(text[0]["band"], "40m");
  EXPECT_EQ(text[0]["dial_khz"], 7030.0);
  EXPECT_NEAR(text[0]["freq"].get<double>(), 700.0, 15.0);
}

TEST(DecoderStage, RebuildsOnlyWhenTheRateReallyMoves) {
  // 12050 is 50 Hz off, not more than 12050 / 200 = 60: only the classifier and the text
  // decoders follow; 12061 moves everything.
  struct Case {
    const char* name;
    bool strict;  // follows every change
  };
  const Case cases[] = {{"cw", true},     {"rtty", true}, {"psk31", true}, {"sstv", false},
                        {"fax", false},   {"aprs", false}, {"msk144", false}};
  const std::vector<float> block(512);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageFixture f;
    f.params.decoder = c.name;
    auto stage = f.make();
    stage->push(block, f.view(12000));
    const LiveDecoder& named = *stage->named().at(0);
    EXPECT_EQ(named.built_rate(), 12000u);
    stage->push(block, f.view(12050));
    EXPECT_EQ(stage->classifier().built_rate(), 12050u);
    EXPECT_EQ(named.built_rate(), c.strict ? 12050u : 12000u);
    stage->push(block, f.view(12061));
    EXPECT_EQ(stage->classifier().built_rate(), 12061u);
    EXPECT_EQ(named.built_rate(), 12061u);
  }
}

// A server may announce any rate: the classifier refuses those outside its range (nothing is
// allocated for them, so no rx:detect) and comes back once the rate is sane again.
TEST(DecoderStage, ClassifierSitsOutAbsurdRates) {
  StageFixture f;
  auto stage = f.make();
  const std::vector<float> block(512);
  for (uint32_t rate : {0u, 7u, 1000000u, 4294967295u}) {
    stage->push(block, f.view(rate));
    EXPECT_EQ(stage->classifier().built_rate(), 0u) << rate;
    EXPECT_FALSE(stage->classifier().classifier().has_value()) << rate;
  }
  stage->push(block, f.view(12000));
  EXPECT_EQ(stage->classifier().built_rate(), 12000u);
  EXPECT_TRUE(f.events.named("rx:detect").empty());
}

TEST(DecoderStage, Ft8SlotHandOver) {
  // Audio arrives in real time, in blocks of 50 ms, from `from` to `to` seconds after kSlotStart;
  // the stage ticks at each of `ticks`. What each pass gets: its length, the ramp's value at the slot's start (-1:
  // silence there, the audio came later) and at its end.
  struct Pass {
    std::size_t size;
    float first;
    float last;
  };
  struct Case {
    const char* what;
    double from, to;
    std::vector<double> ticks;
    std::vector<Pass> passes;
    double next_start;  // of the following slot, from kSlotStart
  };
  const Case cases[] = {
      {"early, then complete", 0.0, 15.0, {14.7, 15.0}, {{176400, 0.0f, 176399.0f}, {180000, 0.0f, 179999.0f}}, 15.0},
      {"the next slot from its start, not from the last hand-over", 0.0, 30.0, {14.7, 15.0, 29.7, 30.0},
       {{176400, 0.0f, 176399.0f}, {180000, 0.0f, 179999.0f}, {176400, 180000.0f, 356399.0f},
        {180000, 180000.0f, 359999.0f}}, 30.0},
      {"audio from 5 s on: silence before it", 5.0, 15.0, {15.0}, {{180000, -1.0f, 119999.0f}}, 15.0},
      {"half a slot is too little", 7.5, 15.0, {14.7, 15.0}, {}, 15.0},
      {"a stream that stops: no second pass of the same audio", 0.0, 14.0, {14.7, 15.5, 16.0},
       {{168000, 0.0f, 167999.0f}}, 15.0},
      {"late tick: one complete pass", 0.0, 16.0, {16.0}, {{180000, 0.0f, 179999.0f}}, 15.0},
      {"two slots late: the newest slot that ended", 0.0, 31.0, {31.0}, {{180000, 180000.0f, 359999.0f}}, 30.0},
      {"not due yet", 0.0, 14.6, {14.6}, {}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StageFixture f;
    f.params.ft8 = true;
    auto stage = f.make();
    const auto audio = ramp(static_cast<std::size_t>((c.to - c.from) * 12000));
    std::size_t at = 0;
    for (const double tick : c.ticks) {
      for (std::size_t n; at < audio.size(); at += n) {
        n = std::min<std::size_t>(600, audio.size() - at);
        const double arrives = c.from + static_cast<double>(at + n) / 12000.0;
        if (arrives > tick + 1e-9) break;
        f.clock->set_unix_seconds(kSlotStart + arrives);
        stage->push(std::span(audio).subspan(at, n), f.view());
      }
      f.tick_at(*stage, tick);
    }
    EXPECT_EQ(stage->slots().slot_start(), kSlotStart + c.next_start);
    ASSERT_TRUE(f.slot_tracker->wait_idle(5s));
    // Passes decode on several workers: in the order of their audio, not of their ending.
    auto handed = f.stand_ins.ft8_slots.all();
    std::sort(handed.begin(), handed.end(), [](const auto& a, const auto& b) {
      return std::pair(a.front(), a.size()) < std::pair(b.front(), b.size());
    });
    ASSERT_EQ(handed.size(), c.passes.size());
    for (std::size_t i = 0; i < handed.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(handed[i].size(), c.passes[i].size);
      if (c.passes[i].first < 0.0f) {
        EXPECT_EQ(handed[i].front(), 0.0f);
        EXPECT_EQ(handed[i][c.passes[i].size - 1 - static_cast<std::size_t>(c.passes[i].last)], 0.0f);
      } else {
        EXPECT_EQ(handed[i].front(), c.passes[i].first);
      }
      EXPECT_EQ(handed[i].back(), c.passes[i].last);
    }
  }
}

// Blocks that come late in a burst leave the audio where it belongs on the wall clock; audio that
// never comes (1.5 s lost from 5 s on) leaves silence in its place, and what follows stays in its
// place too.
TEST(DecoderStage, Ft8AudioStaysOnTheWallClockThroughBurstsAndGaps) {
  StageFixture f;
  f.params.ft8 = true;
  auto stage = f.make();
  constexpr std::size_t kBlock = 600;  // 50 ms
  const auto audio = ramp(180000);
  for (std::size_t at = 0; at < audio.size(); at += kBlock) {
    const double end = static_cast<double>(at + kBlock) / 12000.0;
    if (end > 5.0 && end <= 6.5) continue;          // lost
    double arrives = end;
    if (end > 9.0 && end <= 9.4) arrives = 9.45;    // held up, then all at once
    f.clock->set_unix_seconds(kSlotStart + arrives);
    stage->push(std::span(audio).subspan(at, kBlock), f.view());
  }
  f.tick_at(*stage, 15.0);
  ASSERT_TRUE(f.slot_tracker->wait_idle(5s));
  const auto handed = f.stand_ins.ft8_slots.all();
  ASSERT_EQ(handed.size(), 1u);
  const auto& slot = handed[0];
  ASSERT_EQ(slot.size(), 180000u);
  for (const std::size_t i : {std::size_t(0), std::size_t(59999), std::size_t(78000), std::size_t(110000),
                              std::size_t(179999)}) {
    EXPECT_EQ(slot[i], static_cast<float>(i)) << i;
  }
  EXPECT_EQ(slot[60000], 0.0f);
  EXPECT_EQ(slot[77999], 0.0f);
}

// A message found early and again in the complete pass is delivered once; one that only the
// complete audio holds (a late starter) is delivered too. The complete pass is told what the early
// one found and how much audio it had, even when it is handed over while the early one decodes.
TEST(DecoderStage, BothPassesDeliverEachMessageOnce) {
  StageFixture f;
  f.params.ft8 = true;
  struct Pass {
    std::size_t samples;
    std::optional<double> earlier_seconds;
    std::vector<std::string> earlier_texts;
  };
  auto passes = std::make_shared<Collected<Pass>>();
  SlotDecoders decoders;
  decoders.ft8 = [passes](std::span<const float> s, uint32_t, bool, const ft8::EarlierPass* earlier,
                                ft8::SlotRemainder*) {
    std::vector<ft8::Ft8Decode> found{{"CQ K1ABC FN42", -10.0f, 0.1f, 1000.0f, 20}};
    Pass pass{s.size(), std::nullopt, {}};
    if (earlier) {
      pass.earlier_seconds = earlier->seconds;
      for (const auto& d : earlier->decodes) pass.earlier_texts.push_back(d.text);
      found.push_back({"CQ W9XYZ EN37", -12.0f, 2.5f, 1500.0f, 20});
    } else {
      std::this_thread::sleep_for(50ms);  // still decoding when the complete pass comes
    }
    passes->add(pass);
    return found;
  };
  auto stage = std::make_unique<DecoderStage>(Outlets{f.events.callback(), f.decodes.callback(), f.clock},
                                              f.params, decoders, f.slot_tracker);
  play_live(f, *stage, 15.1);
  ASSERT_TRUE(f.slot_tracker->wait_idle(5s));
  const auto all = passes->all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].earlier_seconds);
  ASSERT_TRUE(all[1].earlier_seconds);
  EXPECT_EQ(all[1].earlier_texts, std::vector<std::string>{"CQ K1ABC FN42"});
  EXPECT_DOUBLE_EQ(*all[1].earlier_seconds, static_cast<double>(all[0].samples) / 12000.0);
  EXPECT_EQ(all[1].samples, 180000u);
  std::vector<std::string> texts;
  for (const auto& d : f.decodes.collected.all()) texts.push_back(d.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"CQ K1ABC FN42", "CQ W9XYZ EN37"}));
}

TEST(DecoderStage, SlotDecodesAreStampedWithTheSlotStart) {
  // A slot starting 12:30:45 UTC (45 045 s into the day).
  const double day = 1'699'920'000.0;  // a UTC midnight
  struct Case {
    bool ft4;
    double tick;
    const char* mode;
  };
  for (const Case c : {Case{false, 14.7, "FT8"}, Case{true, 7.2, "FT4"}}) {
    StageFixture f;
    f.clock->set_unix_seconds(day + 45045.0);
    f.params.ft8 = true;
    f.params.ft4 = c.ft4;
    f.stand_ins.ft8_results = {{"CQ K1ABC FN42", -12.5f, 0.25f, 1234.5f, 30}};
    auto stage = f.make();
    f.clock->set_unix_seconds(day + 45045.0 + c.tick);  // the audio arrived by now
    feed(*stage, std::vector<float>(std::size_t(c.tick * 12000)), f.view());
    stage->schedule_slots(f.clock->unix_seconds(), f.view());
    ASSERT_TRUE(f.decodes.collected.wait([](const auto& d) { return !d.empty(); }));
    const RxDecode d = f.decodes.collected.all().at(0);
    EXPECT_EQ(d.utc, "123045");
    EXPECT_EQ(d.day_ms, 45045000u);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.text, "CQ K1ABC FN42");
    EXPECT_EQ(d.band, "20m");
    EXPECT_EQ(d.dial_khz, 14074.0);
    EXPECT_EQ(d.snr, -12.5f);
    EXPECT_EQ(d.dt, 0.25f);
    EXPECT_EQ(d.freq_hz, 1234.5f);
    EXPECT_LE(f.stand_ins.ft8_slots.all().at(0).size(), c.ft4 ? 90000u : 180000u);
  }
}

TEST(DecoderStage, WsprSlotStartsOnceFrom114Seconds) {
  StageFixture f;
  f.params.decoder = "wspr";
  f.params.freq_khz = 7038.6;
  f.stand_ins.wspr_results = {{"K1ABC", "FN42", 1500.5, 1.5, 0.0, -21.0, 0.9, 37}};
  auto stage = f.make();
  feed(*stage, std::vector<float>(113 * 12000), f.view());
  f.tick_at(*stage, 113.9);
  feed(*stage, std::vector<float>(12000), f.view());
  f.tick_at(*stage, 114.0);
  f.tick_at(*stage, 115.0);  // the same slot: nothing more
  ASSERT_TRUE(f.decodes.collected.wait([](const auto& d) { return !d.empty(); }));
  ASSERT_TRUE(f.slot_tracker->wait_idle(5s));
  ASSERT_EQ(f.stand_ins.wspr_slots.all().size(), 1u);
  EXPECT_EQ(f.stand_ins.wspr_slots.all()[0].size(), 114u * 12000u);
  const RxDecode d = f.decodes.collected.all().at(0);
  EXPECT_EQ(d.text, "K1ABC FN42 37 dBm");
  EXPECT_EQ(d.mode, "WSPR");
  EXPECT_EQ(d.band, "40m");
  EXPECT_EQ(d.utc, "221200");  // kSlotStart is 22:12:00 UTC
  EXPECT_EQ(d.snr, -21.0f);
  EXPECT_EQ(d.freq_hz, 1500.5f);

  // The next slot: audio only from 15 s in is too short at 114 s; the check repeats until it is
  // long enough.
  feed(*stage, std::vector<float>(12000), f.view());
  f.tick_at(*stage, 135.0);  // a new slot empties what the old one left
  EXPECT_EQ(stage->slots().wspr_buffered(), 0u);
  feed(*stage, std::vector<float>(99 * 12000), f.view());
  f.tick_at(*stage, 234.0);
  feed(*stage, std::vector<float>(2 * 12000), f.view());
  EXPECT_EQ(f.stand_ins.wspr_slots.all().size(), 1u);
  f.tick_at(*stage, 236.0);
  ASSERT_TRUE(f.stand_ins.wspr_slots.wait([](const auto& s) { return s.size() == 2; }));
}

// A retune in the middle of a WSPR slot (a move of 100 Hz to follow a spot) keeps the slot's audio.
TEST(DecoderStage, AWsprSlotOutlastsARetune) {
  StageFixture f;
  f.params.decoder = "wspr";
  f.params.freq_khz = 14095.6;
  auto stage = f.make();
  feed(*stage, ramp(60 * 12000), f.view());
  f.tick_at(*stage, 60.0);
  f.params.freq_khz = 14095.7;
  stage->retune();
  feed(*stage, ramp(54 * 12000, 60.0f * 12000.0f), f.view());
  f.tick_at(*stage, 114.0);
  ASSERT_TRUE(f.stand_ins.wspr_slots.wait([](const auto& s) { return !s.empty(); }));
  const auto slot = f.stand_ins.wspr_slots.all().at(0);
  ASSERT_EQ(slot.size(), 114u * 12000u);
  EXPECT_EQ(slot.front(), 0.0f);
  EXPECT_EQ(slot.back(), static_cast<float>(114 * 12000 - 1));
}

TEST(DecoderStage, WsprSlotWithTheRealDecoder) {
  StageFixture f;
  f.params.decoder = "wspr";
  f.params.freq_khz = 14095.6;
  auto stage = std::make_unique<DecoderStage>(Outlets{nullptr, f.decodes.callback(), f.clock}, f.params,
                                              SlotDecoders{}, f.slot_tracker);
  std::vector<float> audio(114 * 12000);
  ASSERT_TRUE(testing::add_wspr(audio, 12000.0, {"K1ABC", "FN42", 37, 1510.0, 1.0, 0.0, 0.1}));
  testing::add_noise(audio, 12000.0, -15.0, testing::mean_power(audio), 7);
  feed(*stage, audio, f.view());
  f.tick_at(*stage, 114.0);
  ASSERT_TRUE(f.decodes.collected.wait([](const auto& d) { return !d.empty(); }, 120s));
  const RxDecode d = f.decodes.collected.all().at(0);
  EXPECT_EQ(d.text, "K1ABC FN42 37 dBm");
  EXPECT_EQ(d.band, "20m");
  EXPECT_NEAR(d.freq_hz, 1510.0f, 2.0f);
}

TEST(DecoderStage, RetuneForgetsTheFt8SlotButKeepsWspr) {
  StageFixture f;
  f.params.decoder = "wspr";
  f.params.ft8 = true;
  f.clock->set_unix_seconds(kSlotStart + 10.0);
  auto stage = f.make();
  feed(*stage, std::vector<float>(24000, 0.1f), f.view());
  EXPECT_EQ(stage->slots().ft8_buffered(), 24000u);
  EXPECT_EQ(stage->slots().wspr_buffered(), 24000u);
  EXPECT_FALSE(stage->classifier().classifier()->power_history().empty());

  stage->retune();
  EXPECT_EQ(stage->slots().ft8_buffered(), 0u);
  EXPECT_EQ(stage->slots().wspr_buffered(), 24000u);  // a WSPR slot outlasts a retune
  EXPECT_TRUE(stage->classifier().classifier()->power_history().empty());

  // FT4 from now: 7.5 s slots, starting with the current one; nothing collected survives.
  feed(*stage, std::vector<float>(1000), f.view());
  f.clock->set_unix_seconds(kSlotStart + 11.0);
  stage->switch_slots(true, true);
  EXPECT_EQ(stage->slots().slot_len(), 7.5);
  EXPECT_EQ(stage->slots().slot_start(), kSlotStart + 7.5);
  EXPECT_EQ(stage->slots().ft8_buffered(), 0u);
  EXPECT_FLOAT_EQ(stage->slot_sec(kSlotStart + 11.0), 3.5f);
  stage->switch_slots(false, false);
  EXPECT_EQ(stage->slot_sec(kSlotStart + 11.0), 0.0f);
}

TEST(DecoderStage, Msk144DecodesAreStampedWithTheirMoment) {
  StageFixture f;
  f.params.decoder = "msk144";
  f.params.freq_khz = 50260.0;
  f.clock->set_unix_seconds(1'699'920'000.0 + 45045.5);  // 12:30:45.5 UTC
  auto stage = f.make();
  const auto path = std::filesystem::path(CORVID_FIXTURES_DIR) / "msk144/msk144sim_k1abc_w9xyz_en37.wav";
  const auto bytes = rxbench::read_file(path.string());
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  const auto wav = rxbench::read_wav(*bytes);
  ASSERT_TRUE(wav.has_value() && wav->rate == 12000);
  feed(*stage, wav->samples, f.view());
  const auto decodes = f.decodes.collected.all();
  ASSERT_FALSE(decodes.empty());
  EXPECT_EQ(decodes[0].text, "K1ABC W9XYZ EN37");
  EXPECT_EQ(decodes[0].mode, "MSK144");
  EXPECT_EQ(decodes[0].utc, "123045");
  EXPECT_EQ(decodes[0].day_ms, 45045500u);
  EXPECT_EQ(decodes[0].band, "6m");
  EXPECT_EQ(decodes[0].dial_khz, 50260.0);
  EXPECT_NEAR(decodes[0].freq_hz, 1500.0f, 50.0f);
}

TEST(PictureEvents, BodiesOfStartLineAndDone) {
  using sstv::SstvEvent;
  EXPECT_EQ(util::to_text(picture_event_json({SstvEvent::Start{"Robot 36", 320, 240}})),
            R"({"height":240,"kind":"start","mode":"Robot 36","width":320})");
  EXPECT_EQ(util::to_text(picture_event_json({SstvEvent::Line{{255, 0, 0, 1, 2, 3}, "FAX", 2, 1800, 7}})),
            R"({"height":1800,"kind":"line","mode":"FAX","rgb":"/wAAAQID","width":2,"y":7})");
  EXPECT_EQ(util::to_text(picture_event_json({SstvEvent::Done{"Martin 1", 256}})),
            R"({"kind":"done","lines":256,"mode":"Martin 1"})");
}

}  // namespace
}  // namespace corvid::receiver

namespace corvid::receiver {
namespace {

std::vector<const std::type_info*> types_of(const DecoderStage& stage) {
  std::vector<const std::type_info*> types;
  for (const auto& d : stage.named()) types.push_back(&typeid(*d));
  return types;
}

TEST(DecoderStage, ASetRunsEveryDecoderItNames) {
  StageFixture f;
  f.params.decoders = {"aprs", "cw", "cw", "bogus", ""};
  f.params.decoder = "sstv";
  f.params.ft8 = true;
  auto stage = f.make();
  // Fed in the chain's order whatever the order of the names; each name once, unknown ones kept.
  EXPECT_EQ(types_of(*stage),
            (std::vector<const std::type_info*>{&typeid(TextFeed), &typeid(AprsFeed), &typeid(SstvFeed)}));
  EXPECT_EQ(stage->set().names(), (std::vector<std::string>{"aprs", "cw", "bogus", "sstv", "ft8"}));
  EXPECT_EQ(stage->decoder(), "aprs,cw,bogus,sstv");
  EXPECT_TRUE(stage->slots_on());

  // A slot in progress survives a new set that keeps FT8.
  f.clock->set_unix_seconds(kSlotStart + 5.0);
  feed(*stage, std::vector<float>(24000), f.view());
  stage->select_set(DecoderSet({"ft8", "rtty", "psk31", "wspr"}), f.view());
  EXPECT_EQ(types_of(*stage), (std::vector<const std::type_info*>{&typeid(TextFeed), &typeid(TextFeed)}));
  EXPECT_EQ(stage->slots().ft8_buffered(), 24000u);
  EXPECT_EQ(stage->decoder(), "rtty,psk31,wspr");
  feed(*stage, std::vector<float>(512), f.view());
  EXPECT_EQ(stage->slots().wspr_buffered(), 512u);

  // The one-name command replaces all but the slot decoders; the Ft8 command only those.
  stage->select("fax", f.view());
  EXPECT_EQ(types_of(*stage), (std::vector<const std::type_info*>{&typeid(FaxFeed)}));
  EXPECT_EQ(stage->set().names(), (std::vector<std::string>{"ft8", "fax"}));
  stage->switch_slots(true, true);
  EXPECT_EQ(stage->set().names(), (std::vector<std::string>{"fax", "ft4"}));
  EXPECT_EQ(stage->slots().slot_len(), 7.5);
  EXPECT_EQ(types_of(*stage), (std::vector<const std::type_info*>{&typeid(FaxFeed)}));
  stage->select_set(DecoderSet(), f.view());
  EXPECT_TRUE(stage->named().empty());
  EXPECT_FALSE(stage->slots_on());
  EXPECT_EQ(stage->decoder(), "");
}

TEST(DecoderStage, Ft8AndFt4TogetherEachHandOverTheirOwnSlots) {
  StageFixture f;
  f.params.decoders = {"ft4", "ft8"};
  auto handed = std::make_shared<Collected<std::pair<std::size_t, bool>>>();
  SlotDecoders decoders;
  decoders.ft8 = [handed](std::span<const float> s, uint32_t, bool ft4, const ft8::EarlierPass*, ft8::SlotRemainder*) {
    handed->add({s.size(), ft4});
    return std::vector<ft8::Ft8Decode>{{"CQ K1ABC FN42", -10.0f, 0.1f, 1000.0f, 20}};
  };
  auto stage = std::make_unique<DecoderStage>(Outlets{f.events.callback(), f.decodes.callback(), f.clock},
                                              f.params, decoders, f.slot_tracker);
  ASSERT_TRUE(stage->ft4_slots().has_value());
  EXPECT_EQ(stage->slots().slot_len(), 15.0);
  play_live(f, *stage, 15.1);  // two FT4 slots and one FT8 slot, each early and complete
  ASSERT_TRUE(f.slot_tracker->wait_idle(5s));
  std::vector<std::size_t> complete;
  std::size_t early_ft4 = 0, early_ft8 = 0;
  for (const auto& [size, ft4] : handed->all()) {
    if (size == (ft4 ? 90000u : 180000u)) {
      complete.push_back(size);
    } else {
      ++(ft4 ? early_ft4 : early_ft8);
    }
  }
  std::sort(complete.begin(), complete.end());
  EXPECT_EQ(complete, (std::vector<std::size_t>{90000, 90000, 180000}));
  EXPECT_EQ(early_ft4, 2u);
  EXPECT_EQ(early_ft8, 1u);
  ASSERT_EQ(f.decodes.collected.all().size(), 3u);  // one per slot: both passes found the same
  std::vector<std::string> modes;
  for (const auto& d : f.decodes.collected.all()) modes.push_back(d.mode);
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<std::string>{"FT4", "FT4", "FT8"}));
  // Either alone again: one collector.
  stage->select_set(DecoderSet({"ft4"}), f.view());
  EXPECT_FALSE(stage->ft4_slots().has_value());
  EXPECT_EQ(stage->slots().slot_len(), 7.5);
}

// A connection's FT8 and FT4 slots age their own tables: FT4's runs, twice as many, must not make
// FT8 forget a call it heard in full a slot ago.
TEST(SlotDecoders, EachModeKeepsItsOwnCallTable) {
  using corvid::ft8::Protocol;
  SlotDecoders decoders;
  const auto full = corvid::testing::ft8_slot(Protocol::Ft8, {{"ZZ1OWN W9XYZ EN37", 1000.0, 0.0, -5}}, 5);
  const auto hashed = corvid::testing::ft8_slot(Protocol::Ft8, {{"<ZZ1OWN> K1ABC -10", 1400.0, 0.0, -5}}, 6);
  const std::vector<float> quiet_ft4(7'500 * 12, 0.0f);
  ASSERT_EQ(decoders.ft8(full, 12000, false, nullptr, nullptr).size(), 1u);
  for (int slot = 0; slot < 12; ++slot) EXPECT_TRUE(decoders.ft8(quiet_ft4, 12000, true, nullptr, nullptr).empty());
  const auto got = decoders.ft8(hashed, 12000, false, nullptr, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "<ZZ1OWN> K1ABC -10");
}

}  // namespace
}  // namespace corvid::receiver
