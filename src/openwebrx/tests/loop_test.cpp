// The OpenWebRX connection loop against the simulated receiver, on a clock the test moves.
#include "corvid/openwebrx/loop.hpp"
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/util/channel.hpp"
#include "corvid/util/clock.hpp"
#include "corvid/util/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using corvid::receiver::RadioCmd;
using corvid::receiver::StartParams;
using corvid::testing::OwrxSim;
using corvid::testing::OwrxSimOptions;
using corvid::util::Json;
namespace cmd = corvid::receiver::cmd;
using Outcome = std::expected<void, std::string>;

// Polls until `done` holds; false after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  // Measured in real time, unlike the loop under test, which runs on the manual clock. The
  // condition is tried before the deadline is looked at, so something already true succeeds with
  // no sleep.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Events from the loop's thread.
class Events {
 public:
  // The callback holds this object's address and is called from the loop's thread, so the Events
  // must outlive the loop.
  corvid::receiver::EventCallback callback() {
    return corvid::receiver::make_event_callback([this](std::string_view name, const Json& body) {
      std::lock_guard lock(mutex_);
      list_.emplace_back(std::string(name), body);
    });
  }
  // Returns copies made under the lock, so a test can inspect them while the loop goes on
  // appending.
  std::vector<Json> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [n, body] : list_) {
      if (n == name) out.push_back(body);
    }
    return out;
  }
  std::size_t count(std::string_view name) const { return named(name).size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> list_;
};

// The records the loop writes while this lives.
class LogRecords {
 public:
  // Adding to the logger's sinks takes no lock, so the tests build LogRecords before the LoopRun.
  // Destruction runs in reverse, and the sink then goes after the loop's thread has ended.
  LogRecords()
      : logger_(corvid::util::logger(corvid::util::kLogOpenwebrx)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    logger_->sinks().push_back(sink_);
  }
  // The logger is shared and can outlive this object; a sink left behind would go on collecting
  // records from later tests.
  ~LogRecords() { std::erase(logger_->sinks(), sink_); }
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& record : sink_->last_raw()) {
      if (record.level == level) out.emplace_back(record.payload.data(), record.payload.size());
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

StartParams params_for(const OwrxSim& sim, double khz, std::string mode, int32_t lo_cut, int32_t hi_cut) {
  StartParams p;
  p.url = fmt::format("http://127.0.0.1:{}/", sim.port());
  p.port = 0;
  p.freq_khz = khz;
  p.mode = std::move(mode);
  p.lo_cut = lo_cut;
  p.hi_cut = hi_cut;
  return p;
}

std::string name_of(const OwrxSim& sim) { return fmt::format("127.0.0.1:{}", sim.port()); }

// One run of the loop on a thread of its own, with a manual clock and a command channel.
class LoopRun {
 public:
  // Fills the whole context before starting the thread, so none of this setup needs a lock.
  // Afterwards the test reaches the loop through the command channel, the stop flag, the clock and
  // the status.
  explicit LoopRun(const StartParams& params) {
    status->status = corvid::receiver::RxStatus::default_for("");
    status->status.message = "connecting";
    auto [tx, rx] = corvid::util::channel<RadioCmd>();
    commands_.emplace(std::move(tx));
    corvid::stream::LoopContext context(std::move(rx));
    context.on_event = events.callback();
    context.stop = stop_;
    context.status = status;
    context.params = params;
    context.clock = clock;
    // Captures this for the events and the status; that is valid because the destructor waits for
    // the loop to end.
    context.make_sink = [this, params]() -> std::unique_ptr<corvid::stream::AudioSink> {
      return std::make_unique<corvid::receiver::AudioChain>(events.callback(), status, params, nullptr, nullptr,
                                                            clock);
    };
    outcome_ = std::async(std::launch::async, [context = std::move(context)]() mutable {
      return corvid::openwebrx::owrx_loop(std::move(context));
    });
  }
  // Ends the loop before the members it uses go away. The valid() check is needed because
  // outcome() may already have taken the result, and waiting on an emptied future is undefined.
  ~LoopRun() {
    stop_->store(true);
    commands_.reset();
    if (outcome_.valid()) outcome_.wait();
  }

  // A failed assertion here returns from send() alone; the calling test goes on, marked as failed.
  void send(RadioCmd c) { ASSERT_TRUE(commands_->send(std::move(c))); }
  // A zero wait just asks for the state. Call it before stop() or outcome(), which use up the
  // future.
  bool running() { return outcome_.wait_for(0s) == std::future_status::timeout; }
  // Asks the loop to end, or waits for it to end by itself.
  Outcome stop() {
    stop_->store(true);
    return outcome();
  }
  Outcome outcome() {
    // Ten real seconds keep a hung loop from hanging this call. On success get() empties the
    // future, so a run can hand out its outcome once.
    if (outcome_.wait_for(10s) != std::future_status::ready) return std::unexpected("the loop did not end");
    return outcome_.get();
  }
  std::string message() {
    std::lock_guard lock(status->mutex);
    return status->status.message;
  }

  Events events;
  corvid::receiver::StatusHandle status = std::make_shared<corvid::receiver::SharedStatus>();
  // Stands still until a test advances it, so limits the loop measures on it run out when the test
  // says.
  std::shared_ptr<corvid::util::ManualClock> clock = std::make_shared<corvid::util::ManualClock>(1.7e9);

 private:
  corvid::stream::StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<corvid::util::Sender<RadioCmd>> commands_;
  std::future<Outcome> outcome_;
};

bool started(const OwrxSim& sim, uint64_t starts = 1) {
  // The start action is the last of the loop's opening messages, so the tuning parameters have
  // reached the server by then. A later profile switch brings another start, hence the count to
  // wait for.
  return eventually([&] { return sim.dsp().starts >= starts; });
}

std::size_t count_containing(const std::vector<std::string>& texts, std::string_view part) {
  return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != t.npos; });
}

bool silent(const Json& audio) {
  // Silence means PCM bytes that are all zero; an event with no samples counts as silent too.
  const auto pcm = corvid::receiver::b64_decode(audio["pcm"].get<std::string>());
  return std::all_of(pcm.begin(), pcm.end(), [](uint8_t b) { return b == 0; });
}

// Messages are handled in order: once the loop has shown this greeting, it has handled everything
// the server sent before it.
void handled_so_far(OwrxSim& sim, LoopRun& run, const std::string& marker) {
  // The prefix makes the loop publish the text as an rx:msg event. Use a marker not yet used in
  // the run, or an earlier event would satisfy the wait at once.
  const std::string text = "CLIENT DE SERVER " + marker;
  sim.send_text(text);
  ASSERT_TRUE(eventually([&] {
    const auto msgs = run.events.named("rx:msg");
    return std::find(msgs.begin(), msgs.end(), Json(text)) != msgs.end();
  }));
}

// A simulator whose audio is a 1 kHz tone, so that silence in the audio events stands out.
OwrxSimOptions playing_a_tone() {
  OwrxSimOptions options;
  options.audio.emplace();
  for (int i = 0; i < 48000; ++i) {
    options.audio->samples.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0)));
  }
  return options;
}

// Announces a 30 m profile the simulator does not know and tunes there: the loop selects it, and
// no configuration ever comes.
void tune_to_a_profile_that_never_comes(OwrxSim& sim, LoopRun& run) {
  sim.send_text(R"({"type":"profiles","value":[{"id":"sim|40m","name":"40m 7.0-7.2 MHz"},)"
                R"({"id":"sim|ghost","name":"30m 10.1 MHz"}]})");
  // The new list must be handled before the tune arrives; otherwise the loop would look for 10.120
  // MHz among the old profiles and find none.
  ASSERT_NO_FATAL_FAILURE(handled_so_far(sim, run, "profiles sent"));
  run.send(cmd::Tune{"usb", 10120.0, 200, 3000});
  // Returns as soon as the server holds the selection, which can be before the loop has noted when
  // it sent it.
  ASSERT_TRUE(sim.wait_for([](const auto& got) { return count_containing(got, "sim|ghost") == 1; }, 5s));
}

TEST(OwrxLoop, GreetsAsksFor48kHzAndStartsInTheActiveBand) {
  OwrxSim sim;
  LogRecords log;
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  const auto sent = sim.received();
  // Greeting, sample rates, DSP parameters and start come in this order, and nothing else. The
  // offset is 0 since 7100 kHz is the centre of the active band.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], "SERVER DE CLIENT client=openwebrx.js type=receiver");
  EXPECT_EQ(sent[1], R"({"params":{"hd_output_rate":48000,"output_rate":48000},"type":"connectionproperties"})");
  EXPECT_EQ(sent[2], R"({"params":{"high_cut":3000,"low_cut":200,"mod":"usb","offset_freq":0,"squelch_level":-150.0},)"
                     R"("type":"dspcontrol"})");
  EXPECT_EQ(sent[3], R"({"action":"start","type":"dspcontrol"})");
  ASSERT_TRUE(eventually([&] { return run.events.count("rx:msg") == 1; }));
  EXPECT_EQ(run.events.named("rx:msg")[0], "CLIENT DE SERVER server=openwebrx version=1.2.2");
  {
    std::lock_guard lock(run.status->mutex);
    EXPECT_EQ(run.status->status.source, name_of(sim));
  }
  EXPECT_EQ(log.at(spdlog::level::info),
            std::vector<std::string>{fmt::format(
                "openwebrx {}: profile for 7100.000 kHz → already there (now 6972-7228 kHz, profile sim|40m)",
                name_of(sim))});

  // The stop flag ends the loop with a Close frame.
  EXPECT_TRUE(run.stop());
  EXPECT_TRUE(eventually([&] { return sim.open_connections() == 0; }));
}

TEST(OwrxLoop, TuneInsideTheBandSendsTheNewOffsetOnly) {
  OwrxSim sim;
  LogRecords log;
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  run.send(cmd::Tune{"lsb", 7050.0, -3000, -200});
  // The offset is counted in Hz from the band's centre: 7050 - 7100 kHz gives -50000. For lsb both
  // cuts are negative, as the passband lies below the carrier.
  ASSERT_TRUE(eventually([&] { return sim.dsp().offset_freq == -50000; }));
  const auto dsp = sim.dsp();
  EXPECT_EQ(dsp.mod, "lsb");
  EXPECT_EQ(dsp.low_cut, -3000);
  EXPECT_EQ(dsp.high_cut, -200);
  EXPECT_EQ(dsp.starts, 1u);  // the audio runs on
  EXPECT_EQ(count_containing(sim.received(), "selectprofile"), 0u);
  const auto info = log.at(spdlog::level::info);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], fmt::format("openwebrx {}: tune → 7050.000 kHz lsb (band 6972-7228 kHz, covers=true)", name_of(sim)));
  EXPECT_EQ(info[2], fmt::format("openwebrx {}: profile for 7050.000 kHz → already there (now 6972-7228 kHz, "
                                 "profile sim|40m)",
                                 name_of(sim)));
  EXPECT_EQ(run.message(), "connecting");  // no audio has come
}

TEST(OwrxLoop, TuneOutsideTheBandSoonAfterASwitchWaitsWithSilence) {
  OwrxSim sim(playing_a_tone());
  // 14074 kHz is outside the band the simulator begins on, so the loop has to change to the 20 m
  // profile before it can start.
  LoopRun run(params_for(sim, 14074.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  EXPECT_EQ(sim.active_profile(), "sim|20m");
  EXPECT_EQ(sim.dsp().offset_freq, 14074000 - 14175000);
  ASSERT_TRUE(eventually([&] {
    const auto audio = run.events.named("rx:audio");
    return audio.size() > 2 && !silent(audio.back());
  }));
  EXPECT_EQ(run.message(), "receiving");

  run.send(cmd::Tune{"usb", 7074.0, 200, 3000});  // no time has passed since the switch to 20m
  ASSERT_TRUE(eventually([&] { return run.message() == "switching band…"; }));
  // Counted after the status changed, so what follows belongs to the waiting period and must be
  // silent although the simulator still plays its tone.
  const std::size_t mark = run.events.count("rx:audio");
  ASSERT_TRUE(eventually([&] { return run.events.count("rx:audio") >= mark + 5; }));
  const auto audio = run.events.named("rx:audio");
  for (std::size_t i = mark; i < audio.size(); ++i) EXPECT_TRUE(silent(audio[i])) << i;
  EXPECT_EQ(sim.active_profile(), "sim|20m");
  // That one selection is the switch to 20 m; the one for 40 m is held back until the clock moves.
  EXPECT_EQ(count_containing(sim.received(), "selectprofile"), 1u);

  // Three seconds are enough to release the held switch. The new band then needs its own start and
  // an offset from its own centre, -26000 Hz.
  run.clock->advance(3s);
  ASSERT_TRUE(eventually([&] { return sim.active_profile() == "sim|40m"; }));
  ASSERT_TRUE(started(sim, 2));
  EXPECT_EQ(sim.dsp().offset_freq, 7074000 - 7100000);
  ASSERT_TRUE(eventually([&] { return run.message() == "receiving"; }));
  ASSERT_TRUE(eventually([&] { return !silent(run.events.named("rx:audio").back()); }));
  EXPECT_TRUE(run.events.named("rx:error").empty());
}

TEST(OwrxLoop, NoProfileForTheFrequencyKeepsTheConnection) {
  OwrxSimOptions options;
  // The names hold no frequency, and 10.120 MHz lies in neither range: 7100 ± 128 kHz nor 14175 ±
  // 192 kHz. The loop then reports an error instead of trying a profile at random.
  options.profiles = {{"a", "Alpha", 7100000.0, 256000.0}, {"b", "Bravo", 14175000.0, 384000.0}};
  OwrxSim sim(options);
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  run.send(cmd::Tune{"usb", 10120.0, 200, 3000});
  ASSERT_TRUE(eventually([&] { return run.events.count("rx:error") == 1; }));
  const std::string error = "OpenWebRX: no profile of this receiver covers 10.120 MHz";
  EXPECT_EQ(run.events.named("rx:error")[0], error);
  EXPECT_EQ(run.message(), error);
  EXPECT_EQ(count_containing(sim.received(), "selectprofile"), 0u);

  run.send(cmd::Tune{"usb", 7050.0, 200, 3000});
  ASSERT_TRUE(eventually([&] { return sim.dsp().offset_freq == -50000; }));
  // The server may hold the new offset before the loop has put the status back.
  EXPECT_TRUE(eventually([&] { return run.message() == "receiving"; })) << run.message();
  EXPECT_TRUE(run.running());
}

TEST(OwrxLoop, ProfileThatNeverAnnouncesItselfTimesOut) {
  OwrxSim sim;
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  ASSERT_NO_FATAL_FAILURE(tune_to_a_profile_that_never_comes(sim, run));
  // Real time passes here to show that the loop goes by its own clock. The pause also lets it note
  // when it sent the selection, the moment the wait is measured from.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(run.events.named("rx:error").empty());  // the clock has not moved: still waiting
  run.clock->advance(4s);
  ASSERT_TRUE(eventually([&] { return run.events.count("rx:error") == 1; }));
  EXPECT_EQ(run.events.named("rx:error")[0], "profile switch timed out");
  EXPECT_EQ(run.message(), "profile switch timed out");
  EXPECT_TRUE(run.running());
}

// A stop while the loop waits for a profile that never announces itself ends the wait at once:
// the clock stands still here, so nothing else could end it. The loop closes the connection.
TEST(OwrxLoop, AStopEndsTheWaitForAProfileSwitch) {
  OwrxSim sim;
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  sim.send_text(R"({"type":"profiles","value":[{"id":"sim|40m","name":"40m 7.0-7.2 MHz"},)"
                R"({"id":"sim|ghost","name":"30m 10.1 MHz"}]})");
  handled_so_far(sim, run, "profiles sent");
  run.send(cmd::Tune{"usb", 10120.0, 200, 3000});
  ASSERT_TRUE(sim.wait_for([](const auto& got) { return count_containing(got, "sim|ghost") == 1; }, 5s));
  // The stop counts as a normal end: the outcome is a success and no time-out error is published.
  EXPECT_TRUE(run.stop());
  EXPECT_TRUE(run.events.named("rx:error").empty());
  EXPECT_TRUE(eventually([&] { return sim.open_connections() == 0; }));
}

// A profile announced only after the switch timed out: its configuration still tunes the loop,
// so the audio comes back instead of staying silent for good.
TEST(OwrxLoop, ALateConfigurationAfterTheSwitchTimedOutTunesIn) {
  OwrxSim sim(playing_a_tone());
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  ASSERT_TRUE(eventually([&] { return run.message() == "receiving"; }));
  ASSERT_NO_FATAL_FAILURE(tune_to_a_profile_that_never_comes(sim, run));
  // The loop notes when it sent the selection only after the server has it: the clock moves on
  // until the wait is over.
  ASSERT_TRUE(eventually([&] {
    run.clock->advance(1s);
    std::this_thread::sleep_for(100ms);
    return run.message() == "profile switch timed out";
  }, 10s));
  const std::size_t mark = run.events.count("rx:audio");
  ASSERT_TRUE(eventually([&] { return run.events.count("rx:audio") >= mark + 3; }));
  EXPECT_TRUE(silent(run.events.named("rx:audio").back()));

  // Read before the configuration is sent, since the restart could otherwise be counted already
  // and the wait would be for one more.
  const uint64_t starts = sim.dsp().starts;
  // Centre 10125 kHz with a 256 kHz rate spans 9997-10253, which covers the pending 10120 at an
  // offset of -5000 Hz. The loop must have kept that frequency through the time-out.
  sim.send_text(R"({"type":"config","value":{"center_freq":10125000,"samp_rate":256000,)"
                R"("sdr_id":"sim","profile_id":"ghost"}})");
  ASSERT_TRUE(started(sim, starts + 1));
  EXPECT_EQ(sim.dsp().offset_freq, 10120000 - 10125000);
  EXPECT_TRUE(eventually([&] { return run.message() == "receiving"; })) << run.message();
  EXPECT_TRUE(eventually([&] { return !silent(run.events.named("rx:audio").back()); }));
  EXPECT_TRUE(run.running());
}

// The first audio message marks the connection "receiving", however short: three samples give
// the 4:1 filter no output yet.
TEST(OwrxLoop, AnAudioMessageOfThreeSamplesMarksReceiving) {
  OwrxSimOptions options;
  options.audio_adpcm = false;
  OwrxSim sim(options);
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  handled_so_far(sim, run, "started");
  EXPECT_EQ(run.message(), "connecting");
  // The type byte 2 and three 16-bit samples. The length is given because the text contains zero
  // bytes, at which a plain C string would end.
  sim.send_binary(std::string("\x02\x10\x00\x20\x00\x30\x00", 7));
  EXPECT_TRUE(eventually([&] { return run.message() == "receiving"; })) << run.message();
}

std::string raw_waterfall_line(float db) {
  // A line is the type byte 1 and 1024 floats in the machine's own byte order, 4097 bytes
  // together.
  std::string line(1, '\x01');
  for (int i = 0; i < 1024; ++i) line.append(reinterpret_cast<const char*>(&db), sizeof db);
  return line;
}

TEST(OwrxLoop, WaterfallZoomIsCappedAndLinesAreThinned) {
  OwrxSimOptions options;
  options.fft_adpcm = false;
  OwrxSim sim(options);
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  run.send(cmd::Waterfall{7120.0, 20});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(run.status->mutex);
    return run.status->status.wf_zoom == 14;
  }));
  EXPECT_EQ(run.status->status.wf_cf_khz, 7120.0);

  run.clock->advance(100ms);
  sim.send_binary(raw_waterfall_line(-100.0f));
  ASSERT_TRUE(eventually([&] { return run.events.count("rx:wf") == 1; }));
  const Json first = run.events.named("rx:wf")[0];
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(first["zoom"], 7);  // 256 kHz in 1024 bins fits zoom 7, below the 14 asked for
  // 30000 / 128 = 234.375 kHz, which fits into the 256 kHz band. Centred on 7120 it would reach
  // 7237.19, past the edge at 7228, so the centre moves down to 7110.8125.
  EXPECT_EQ(first["span_khz"], 30000.0 / 128.0);
  EXPECT_EQ(first["cf_khz"], 7228.0 - 30000.0 / 256.0);  // kept inside the band
  EXPECT_EQ(corvid::receiver::b64_decode(first["bins"].get<std::string>()).size(), 1024u);

  run.clock->advance(50ms);
  sim.send_binary(raw_waterfall_line(-100.0f));
  handled_so_far(sim, run, "after the second line");
  EXPECT_EQ(run.events.count("rx:wf"), 1u);  // 50 ms after the first: dropped
  // Now 100 ms since the last line passed on. The dropped one did not restart the interval and, as
  // the next number is 2, took no sequence number.
  run.clock->advance(50ms);
  sim.send_binary(raw_waterfall_line(-100.0f));
  ASSERT_TRUE(eventually([&] { return run.events.count("rx:wf") == 2; }));
  EXPECT_EQ(run.events.named("rx:wf")[1]["seq"], 2);
}

std::string raw_audio(std::size_t samples) {
  std::string message(1, '\x02');
  message.append(2 * samples, '\0');
  return message;
}

TEST(OwrxLoop, AudioFasterThanAskedIsWarnedOnce) {
  struct Case {
    std::size_t per_six_seconds;
    std::vector<std::string> warnings;
  };
  // Over 6 s, 307200 samples are 51200 Hz and 288000 are exactly the 48000 asked for, which must
  // not warn.
  const Case cases[] = {{6 * 51200, {"audio arrives at 51200 Hz, more than the 48000 requested"}},
                        {6 * 48000, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_six_seconds);
    OwrxSimOptions options;
    options.audio_adpcm = false;
    OwrxSim sim(options);
    LogRecords log;
    LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
    ASSERT_TRUE(started(sim));
    const auto audio_after = [&](std::size_t samples, std::size_t events) {
      sim.send_binary(raw_audio(samples));
      // Waiting for the event makes sure the message was counted before the clock moves; a later
      // advance would otherwise put it into the wrong span of time.
      ASSERT_TRUE(eventually([&] { return run.events.count("rx:audio") == events; }));
    };
    audio_after(4, 1);
    run.clock->advance(1s);
    audio_after(4, 2);  // the measurement starts here
    run.clock->advance(6s);
    audio_after(c.per_six_seconds, 3);
    run.clock->advance(6s);
    audio_after(c.per_six_seconds, 4);  // judged once only
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back(fmt::format("openwebrx {}: {}", name_of(sim), w));
    EXPECT_EQ(log.at(spdlog::level::warn), want);
  }
}

TEST(OwrxLoop, SquelchCommandsAndTheAutomaticLevel) {
  OwrxSim sim;
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  const auto squelch = [](std::string_view level) {
    return fmt::format(R"({{"params":{{"squelch_level":{}}},"type":"dspcontrol"}})", level);
  };
  run.send(cmd::Raw{"SET squelch=abc"});
  ASSERT_TRUE(sim.wait_for([&](const auto& got) { return got.back() == squelch("-150.0"); }, 5s));
  run.send(cmd::Raw{"SET squelch=10"});  // 10 dB above the floor, which starts at -127
  ASSERT_TRUE(sim.wait_for([&](const auto& got) { return got.back() == squelch("-117.0"); }, 5s));
  run.send(cmd::Tune{"usb", 7050.0, 200, 3000});
  ASSERT_TRUE(eventually([&] { return sim.dsp().offset_freq == -50000; }));
  EXPECT_EQ(sim.dsp().squelch_level, -117.0);  // the DSP parameters carry it too

  // A signal raises the floor slowly; every 2 s the level follows it.
  sim.send_text(R"({"type":"smeter","value":0.001})");  // -30 dB
  // The value is linear power: 10 · log10(0.001) = -30 dB. It must be taken in before the clock
  // moves, or the next update would still use the old floor.
  handled_so_far(sim, run, "smeter");
  run.clock->advance(2100ms);
  // The level is the floor plus 10 dB. Above -116 the floor has risen; below -20 it has not jumped
  // straight to the -30 dB signal.
  ASSERT_TRUE(eventually([&] { return sim.dsp().squelch_level > -117.0 + 1.0; }));
  EXPECT_LT(sim.dsp().squelch_level, -30.0 + 10.0);
}

TEST(OwrxLoop, ServerClosingRightAfterTheGreetingIsARefusal) {
  struct Case {
    corvid::testing::OwrxSimClose close;
    std::string suffix;
  };
  // The code and reason go into the message when the server sends them; a close without a code
  // leaves the suffix off.
  const Case cases[] = {{{1008, "go away"}, " (1008 go away)"}, {{std::nullopt, ""}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    OwrxSimOptions options;
    options.close_after_greeting = c.close;
    OwrxSim sim(options);
    LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
    // The loop ends by itself here, with no stop asked for; a close straight after the greeting
    // reads as a refusal.
    EXPECT_EQ(run.outcome(), std::unexpected(fmt::format(
                                 "OpenWebRX refused: {} closed the connection at once{}", name_of(sim), c.suffix)));
  }
}

// Nothing at all for 30 s on the loop's clock: the server has stalled.
TEST(OwrxLoop, ServerThatStallsAfterTheHandshakeEndsTheLoop) {
  OwrxSimOptions options;
  options.silent = true;
  OwrxSim sim(options);
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  // The loop has set up (and started counting the silence) once it names its source.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(run.status->mutex);
    return run.status->status.source == name_of(sim);
  }));
  // 29 s is just short of the limit and 31 s just past it. Expired reads are what bring the loop
  // back to look at the clock, hence the real pause.
  run.clock->advance(29s);
  std::this_thread::sleep_for(700ms);  // two reads at least
  EXPECT_TRUE(run.running());
  run.clock->advance(2s);
  EXPECT_EQ(run.outcome(), std::unexpected(fmt::format("OpenWebRX {} sent nothing for 30 s", name_of(sim))));
}

TEST(OwrxLoop, ServerClosingLaterAndConnectionErrors) {
  OwrxSim sim;
  LoopRun run(params_for(sim, 7100.0, "usb", 200, 3000));
  ASSERT_TRUE(started(sim));
  // Once the receiver has started, the same kind of close is worded as an end of the connection,
  // not as a refusal.
  sim.close(1001, "going away");
  EXPECT_EQ(run.outcome(),
            std::unexpected(fmt::format("OpenWebRX {} closed the connection (1001 going away)", name_of(sim))));

  uint16_t port;
  {
    // A simulator that has come and gone leaves a port where connections are refused; the address
    // has no scheme this time and is accepted all the same.
    OwrxSim gone;
    port = gone.port();
  }
  StartParams nowhere;
  nowhere.url = fmt::format("127.0.0.1:{}", port);
  LoopRun refused(nowhere);
  EXPECT_EQ(refused.outcome(), std::unexpected(fmt::format("OpenWebRX 127.0.0.1:{}: Connection refused", port)));
}

}  // namespace
