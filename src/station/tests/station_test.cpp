// The station's decisions on a manual clock, over connections the test steers: back-off,
// politeness, silence, redirects, final refusals, schedules, and the records that leave it.
#include "corvid/station/backoff.hpp"
#include "corvid/station/decoders.hpp"
#include "corvid/station/station.hpp"
#include "feed.hpp"
#include "jsonl_output.hpp"
#include "reasons.hpp"
#include "tests/fake_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace corvid::station {
namespace {

using namespace std::chrono_literals;

// 2026-12-19 00:00:00 UTC.
constexpr double kMidnight = 1'797'638'400.0;

ReceiverConfig kiwi(std::string name, uint16_t port = 8073) {
  ReceiverConfig rx;
  rx.name = std::move(name);
  rx.host = "127.0.0.1";
  rx.port = port;
  rx.tuning.freq_khz = 14074.0;
  rx.tuning.decoders = {"ft8"};
  return rx;
}

// The address is given as a URL instead of a host and port. Two receivers made here have the same
// URL, so they fall under one server's spacing.
ReceiverConfig owrx(std::string name) {
  ReceiverConfig rx;
  rx.name = std::move(name);
  rx.kind = ServerKind::openwebrx;
  rx.url = "http://127.0.0.1:8080/";
  rx.tuning.freq_khz = 14074.0;
  return rx;
}

// Holds a station together with the clock, connector and record list that a test steers and
// inspects. The station is declared after the objects it uses, so it is destroyed before them.
struct StationRun {
  std::shared_ptr<util::ManualClock> clock;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<std::vector<Record>> records = std::make_shared<std::vector<Record>>();
  std::shared_ptr<std::mutex> records_mutex = std::make_shared<std::mutex>();
  std::unique_ptr<Station> station;

  // Starts at noon UTC on the day of kMidnight unless told otherwise, with at most two connections
  // per server. The fixed seed keeps the random part of the waits the same from run to run.
  explicit StationRun(std::vector<ReceiverConfig> receivers, double start = kMidnight + 12 * 3600.0, int per_server = 2)
      : clock(std::make_shared<util::ManualClock>(start)) {
    StationConfig config;
    config.call = "N0CALL";
    config.max_per_server = per_server;
    config.receivers = std::move(receivers);
    StationOptions options;
    options.clock = clock;
    options.connector = connector;
    options.seed = 7;
    // The callback holds its own shared pointers to the list and the mutex instead of capturing
    // this, so it doesn't depend on the lifetime of the StationRun.
    options.on_record = [records = records, m = records_mutex](const Record& r) {
      std::lock_guard lock(*m);
      records->push_back(r);
    };
    // With no output queues, the callback is the one place where records arrive.
    station = std::make_unique<Station>(std::move(config), std::vector<std::unique_ptr<OutputQueue>>{}, options);
  }
  // Polls every `step` for `seconds`, calling `each` after every poll; every connection that
  // runs streams audio unless `audio` is off.
  void run_for(double seconds, const std::function<void()>& each = {}, double step = 0.5) {
    // Polls at the start of each step and moves the clock at its end, so the final instant is
    // reached but not polled. run_for(1.0) polls at 0 and 0.5 s and leaves the clock at 1.0; the
    // next call polls there first. Tests that check a time limit depend on this.
    for (double t = 0.0; t < seconds; t += step) {
      station->poll();
      if (each) each();
      // Audio comes after the poll and the callback, so the station sees it at the next poll, and
      // a connection that the callback has just ended gets none. At the default step, 12000 * 0.5
      // gives 6000 samples, which is a 12 kHz stream.
      if (audio) {
        for (const auto& c : connector->all()) {
          if (!c->stopped && !c->end_reason) c->audio(static_cast<std::size_t>(12000 * step));
        }
      }
      clock->advance_seconds(step);
    }
  }
  bool audio = true;
  // Returns copies in the order of arrival, taken under the lock, so a caller can look through
  // them without holding the mutex.
  std::vector<Record> states(std::string_view receiver) const {
    std::lock_guard lock(*records_mutex);
    std::vector<Record> out;
    for (const auto& r : *records) {
      if (r.kind == Kind::state && r.receiver == receiver) out.push_back(r);
    }
    return out;
  }
};

TEST(Backoff, DoublesFromFiveSecondsToTenMinutesWithinTheJitter) {
  Backoff backoff(1);
  // The base wait doubles until 320 s; the next doubling would give 640 s and is held at 600 s.
  // Each wait may lie a fifth to either side of its base, so the first is between 4 and 6 s.
  const double bases[] = {5, 10, 20, 40, 80, 160, 320, 600, 600, 600};
  for (const double base : bases) {
    const double wait = backoff.next();
    EXPECT_GE(wait, base * 0.8);
    EXPECT_LE(wait, base * 1.2);
  }
  // After a reset the next wait starts from 5 s again, at most 5 * 1.2 = 6 s, where without it the
  // wait would be at least 480 s.
  backoff.reset();
  EXPECT_LE(backoff.next(), 6.0);
  // The jitter spreads: two stations that failed together do not come back together.
  Backoff a(1), b(2);
  EXPECT_NE(a.next(), b.next());
}

TEST(Station, ReconnectsOnTheBackoffScheduleAndPolitelyToTheServer) {
  StationRun run({kiwi("a")});
  std::vector<double> connected_at;
  // Each new connection is ended in the same step in which it appears, so the times between
  // connections consist of the back-off and the server's spacing. Even with the longest jitter the
  // eight gaps checked below add up to less than 1500 s, so 2000 s leaves room for nine
  // connections.
  run.run_for(2000.0, [&] {
    auto all = run.connector->all();
    if (all.size() > connected_at.size()) {
      connected_at.push_back(run.clock->unix_seconds());
      all.back()->end_reason = "KiwiSDR connection lost: reset";  // ends at once
    }
  });
  ASSERT_GE(connected_at.size(), 9u);
  // Waits of 5, 10, 20, ... s ±20 %, never less than 10 s between connections to one server.
  const double bases[] = {5, 10, 20, 40, 80, 160, 320, 600};
  // The larger of the back-off and the 10 s spacing decides. For the base of 5 s the back-off is 4
  // to 6 s, so the gap is about 10 s; for 20 s it is 16 to 24 s. The extra second above allows for
  // polling in half-second steps, once to notice the end and once to act on the due time.
  for (std::size_t i = 0; i < std::size(bases); ++i) {
    const double gap = connected_at[i + 1] - connected_at[i];
    SCOPED_TRACE(i);
    EXPECT_GE(gap, std::max(10.0, bases[i] * 0.8) - 0.01);
    EXPECT_LE(gap, std::max(10.0, bases[i] * 1.2) + 1.0);
  }
  const auto report = run.station->report();
  // The first connection is not a reconnect, hence one less than the number of connections.
  EXPECT_EQ(report.receivers[0].reconnects, connected_at.size() - 1);
  EXPECT_EQ(report.receivers[0].last_error, "KiwiSDR connection lost: reset");
  EXPECT_EQ(report.receivers[0].state, "waiting");
  const auto waits = run.states("a");
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back().detail["reason"], "KiwiSDR connection lost: reset");
}

TEST(Station, TenMinutesOfGoodAudioSetTheBackoffBack) {
  StationRun run({kiwi("a")});
  // Four quick failures, then a connection that streams for ten minutes.
  std::size_t failures = 0;
  // Empty until the event has happened, so the assertion after the run also proves that the good
  // connection ended and that another one followed.
  std::optional<double> good_start, good_end, next_connect;
  run.run_for(1500.0, [&] {
    auto all = run.connector->all();
    auto c = all.empty() ? nullptr : all.back();
    // An ended connection stays the last one in the list until the station opens the next. Without
    // this return, the same connection would be counted as a failure again at every poll.
    if (!c || c->end_reason) return;
    if (failures < 4) {
      c->end_reason = "KiwiSDR connection lost: reset";
      ++failures;
      return;
    }
    // The four failures have used the waits of 5, 10, 20 and 40 s, so without a reset the next
    // base would be 80 s. The fifth connection runs just over 600 s before it is ended.
    if (all.size() == 5) {
      if (!good_start) good_start = run.clock->unix_seconds();
      c->audio(6000);
      if (run.clock->unix_seconds() - *good_start >= 601.0) {
        c->end_reason = "KiwiSDR 127.0.0.1:8073 closed the connection";
        good_end = run.clock->unix_seconds();
      }
    } else if (all.size() == 6 && !next_connect) {
      next_connect = run.clock->unix_seconds();
    }
  });
  ASSERT_TRUE(good_end && next_connect);
  // The limit is the longest first wait, 5 * 1.2 = 6 s, plus the half-second poll that notices the
  // end. The server's spacing plays no part, as the last connection was opened ten minutes before.
  EXPECT_LE(*next_connect - *good_end, 6.5);  // 5 s again, not 80
}

TEST(Station, HowAConnectionEndedDecidesTheNextAttempt) {
  // One way for a connection to end and what the station must do next. A negative min_wait means
  // that no further connection may follow.
  struct Case {
    std::string reason;
    std::string state;     // after the end
    double min_wait;       // before the next connection
  };
  // The wording decides, not just the kind of message: a close that mentions a ban is final, while
  // a close for inactivity is retried. A full receiver is retried too, but after a longer wait
  // than the 4 s (5 s less a fifth) that is the least for an ordinary failure.
  const std::vector<Case> cases{
      {"KiwiSDR: receiver is full (all channels busy)", "waiting", 15.0},
      {"KiwiSDR: wrong password", "stopped", -1},
      {"KiwiSDR: this receiver does not allow API clients (owner set 0 API channels); pick another one", "stopped", -1},
      {"OpenWebRX refused: Your IP address is banned", "stopped", -1},
      {"KiwiSDR 127.0.0.1:8073 closed the connection (1000 You are banned for 24 hours)", "stopped", -1},
      {"OpenWebRX refused: 127.0.0.1 closed the connection at once", "waiting", 4.0},
      {"KiwiSDR 127.0.0.1:8073 closed the connection (bandwidth=30000000 inactivity timeout)", "waiting", 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    StationRun run({kiwi("a")});
    run.station->poll();
    ASSERT_EQ(run.connector->all().size(), 1u);
    // The spacing of 10 s would otherwise hide the back-off, since both could delay the second
    // connection.
    run.clock->advance_seconds(20.0);  // past the server's spacing
    run.connector->last()->end_reason = c.reason;
    const double ended_at = run.clock->unix_seconds();
    run.station->poll();
    EXPECT_EQ(run.station->report().receivers[0].state, c.state);
    std::optional<double> again;
    // The clock still stands at ended_at for the first poll here, so the difference measured is
    // the whole wait. The 40 s are also the time for which a stopped receiver must stay away.
    run.run_for(40.0, [&] {
      if (!again && run.connector->all().size() == 2) again = run.clock->unix_seconds();
    });
    // For a final refusal the last state record must carry the server's own words, so that the log
    // tells why the receiver was given up.
    if (c.min_wait < 0) {
      EXPECT_FALSE(again);
      EXPECT_EQ(run.states("a").back().detail["reason"], c.reason);
    } else {
      ASSERT_TRUE(again);
      EXPECT_GE(*again - ended_at, c.min_wait);
    }
  }
}

TEST(Station, ARedirectIsFollowedOnce) {
  ReceiverConfig with_password = kiwi("a");
  with_password.password = "secret";
  StationRun run({with_password});
  run.station->poll();
  run.clock->advance_seconds(20.0);
  run.connector->last()->end_reason = "KiwiSDR: redirect=http%3A%2F%2F127.0.0.2%3A8075%2F";
  run.station->poll();
  ASSERT_EQ(run.connector->all().size(), 2u);  // at once, another server
  EXPECT_EQ(run.connector->last()->params.host, "127.0.0.2");
  EXPECT_EQ(run.connector->last()->params.port, 8075);
  EXPECT_EQ(run.connector->last()->params.password, "");  // meant for the configured host only
  // The target redirects again: back to the configured receiver after a back-off.
  run.clock->advance_seconds(20.0);
  run.connector->last()->end_reason = "KiwiSDR: redirect=127.0.0.3:8076";
  run.run_for(30.0);
  ASSERT_EQ(run.connector->all().size(), 3u);
  EXPECT_EQ(run.connector->last()->params.host, "127.0.0.1");
  EXPECT_EQ(run.connector->last()->params.port, 8073);
  EXPECT_EQ(run.connector->last()->params.password, "secret");
}

TEST(Station, ConnectionsToOneServerAreSpacedAndLimited) {
  // Three receivers share one server that allows two connections, and the fourth has a server of
  // its own. The first poll can therefore open one connection on each server, and b has to wait
  // for the spacing.
  StationRun run({kiwi("a"), kiwi("b"), kiwi("c"), kiwi("other", 9000)}, kMidnight + 12 * 3600.0, 2);
  run.station->poll();
  // The other server does not wait for this one.
  ASSERT_EQ(run.connector->all().size(), 2u);
  EXPECT_EQ(run.connector->all()[1]->params.port, 9000);
  // The polls here run up to 9.0 s, and the next call polls at 9.5 and 10.0 s, so the two checks
  // stand on either side of the 10 s spacing.
  run.run_for(9.5);
  EXPECT_EQ(run.connector->all().size(), 2u);
  run.run_for(1.0);
  EXPECT_EQ(run.connector->all().size(), 3u);  // 10 s after the first
  run.run_for(60.0);
  EXPECT_EQ(run.connector->all().size(), 3u);  // two open: the third waits
  EXPECT_EQ(run.station->report().receivers[2].state, "waiting");
  // Ending the first connection frees a place. Receiver a has to back off for at least 4 s, so a
  // connection within the next second belongs to c, which was waiting for the place.
  run.connector->all()[0]->end_reason = "KiwiSDR connection lost: reset";
  run.run_for(1.0);
  ASSERT_EQ(run.connector->all().size(), 4u);
  EXPECT_EQ(run.connector->last()->params.host, "127.0.0.1");
}

// The station watches the connection's audio level, with audio events off (no Base64 of every
// sample): it sees the audio flow, how loud it is, and when it stops.
TEST(Station, AConnectionWithoutAudioIsStartedAgain) {
  StationRun run({kiwi("a")});
  run.run_for(20.0);
  EXPECT_FALSE(run.connector->last()->params.audio);
  auto receiving = run.station->report().receivers[0];
  EXPECT_EQ(receiving.state, "receiving");
  EXPECT_NEAR(receiving.audio_rate, 12000.0, 1.0);
  EXPECT_EQ(receiving.level_dbfs, -20.0f);
  EXPECT_EQ(to_json(run.station->report())["receivers"][0]["audio_dbfs"], -20.0);
  // Samples that are all zero have a level of minus infinity in decibels. The report must show the
  // finite kSilentDbfs for it, so silence stays distinct from having no level at all.
  run.connector->last()->audio(6000, -std::numeric_limits<float>::infinity());  // digital silence
  // One step gives one poll, which reads the silent block before the loop streams audio at the
  // normal level again.
  run.run_for(0.5);
  EXPECT_EQ(run.station->report().receivers[0].level_dbfs, ReceiverReport::kSilentDbfs);

  run.audio = false;
  // Polling goes on just past the 30 s limit. The connection has not ended by itself, so the
  // station has to stop it, and the level disappears from the report with it.
  run.run_for(31.0);  // the audio stops, the connection stays
  ASSERT_TRUE(run.connector->all()[0]->stopped);
  EXPECT_EQ(run.station->report().receivers[0].last_error, "no audio for 30 s");
  EXPECT_FALSE(run.station->report().receivers[0].level_dbfs.has_value());
  // The first back-off is at most 6 s, so 10 s are enough for the second connection but too short
  // for that one to be dropped for lack of audio as well.
  run.run_for(10.0);
  EXPECT_EQ(run.connector->all().size(), 2u);
}

TEST(Station, SchedulesRetuneInsideTheSessionAndIdleOutsideTheirWindows) {
  ReceiverConfig day_night = kiwi("kiwi");
  Window night;
  // Windows are given in minutes of the day. This one runs from 1320 to 360 and so passes
  // midnight, which covers the case where the end is smaller than the start.
  night.from_min = 22 * 60;
  night.to_min = 6 * 60;
  night.tuning = day_night.tuning;
  night.tuning.freq_khz = 7074.0;
  night.tuning.decoders = {"ft8", "wspr"};
  // The two windows cover the whole day, so this receiver always has a tuning. The other one has a
  // single hour and must be idle outside it.
  day_night.schedule = {night, Window{6 * 60, 22 * 60, day_night.tuning}};
  ReceiverConfig evening = owrx("owrx");
  Window one_hour{22 * 60, 23 * 60, evening.tuning};
  one_hour.tuning.freq_khz = 7040.0;
  evening.schedule = {one_hour};

  StationRun run({day_night, evening}, kMidnight + 21 * 3600.0 + 59 * 60.0);  // 21:59
  run.run_for(30.0);
  ASSERT_EQ(run.connector->all().size(), 1u);  // the OpenWebRX receiver sits idle
  EXPECT_EQ(run.connector->last()->params.freq_khz, 14074.0);
  EXPECT_EQ(run.station->report().receivers[1].state, "idle");
  // The last poll before this was at 21:59:29.5. These 31 s include polls at 22:00:00 and
  // 22:00:00.5, the first ones inside the new windows.
  run.run_for(31.0);  // 22:00:01
  ASSERT_EQ(run.connector->all().size(), 2u);
  auto kiwi_link = run.connector->all()[0];
  EXPECT_FALSE(kiwi_link->stopped);  // retuned, not reconnected
  // Frequency and decoders both differ between the windows, so two commands are due: the tuning
  // first, then the complete new decoder list.
  ASSERT_EQ(kiwi_link->commands.size(), 2u);
  const auto* tune = std::get_if<receiver::cmd::Tune>(&kiwi_link->commands[0]);
  ASSERT_TRUE(tune);
  EXPECT_EQ(tune->freq_khz, 7074.0);
  const auto* decoders = std::get_if<receiver::cmd::Decoders>(&kiwi_link->commands[1]);
  ASSERT_TRUE(decoders);
  EXPECT_EQ(decoders->names, (std::vector<std::string>{"ft8", "wspr"}));
  EXPECT_EQ(run.connector->all()[1]->params.freq_khz, 7040.0);
  run.run_for(3600.0);  // 23:00: the OpenWebRX window closes
  EXPECT_TRUE(run.connector->all()[1]->stopped);
  EXPECT_EQ(run.station->report().receivers[1].state, "idle");
  EXPECT_EQ(run.connector->all().size(), 2u);
}

TEST(Station, OpenWebRxProfileSwitchesAreSpacedPerServer) {
  std::vector<ReceiverConfig> receivers;
  for (const char* name : {"a", "b"}) {
    ReceiverConfig rx = owrx(name);
    // Both receivers change from 14074 to 7074 kHz at 12:00 on the same server, so their switches
    // fall due at the same moment and have to be spread by the station.
    Window morning{6 * 60, 12 * 60, rx.tuning};
    Window noon = morning;
    noon.from_min = 12 * 60;
    noon.to_min = 18 * 60;
    noon.tuning.freq_khz = 7074.0;
    rx.schedule = {morning, noon};
    receivers.push_back(rx);
  }
  std::optional<double> first, second;
  StationRun run(receivers, kMidnight + 11 * 3600.0 + 59 * 60.0);  // both connected before 12:00
  run.run_for(80.0, [&] {
    const auto all = run.connector->all();
    const double t = run.clock->unix_seconds();
    // Until the spacing has let the second receiver connect there is just one link, and all[1]
    // would be out of range.
    if (all.size() == 2) {
      // The first time is when either link has received a command, the second when both have, so
      // it doesn't matter which of the two is switched first.
      if (!first && (!all[0]->commands.empty() || !all[1]->commands.empty())) first = t;
      if (!second && !all[0]->commands.empty() && !all[1]->commands.empty()) second = t;
    }
  });
  ASSERT_TRUE(first && second);
  EXPECT_GE(*second - *first, 10.0 - 0.01);
}

TEST(Decoders, EveryConfiguredDecoderRunsOnTheOneConnection) {
  ReceiverConfig rx = kiwi("b", 8074);
  rx.tuning.decoders = {"ft8", "ft4", "aprs", "sstv"};
  StationRun both({rx});
  both.run_for(1.0);
  const auto params = both.connector->last()->params;
  // The list must reach the connection whole and in order, with the separate ft8 flag and the
  // single decoder name left unset.
  EXPECT_EQ(params.decoders, rx.tuning.decoders);
  EXPECT_FALSE(params.ft8);
  EXPECT_TRUE(params.decoder.empty());

  const auto cmds = decoder_commands({"ft8"}, {"ft4", "cw"});
  // A change is sent as one command with the complete new list, not as additions and removals. The
  // same decoders in another order are no change and give no command.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<receiver::cmd::Decoders>(cmds[0]).names, (std::vector<std::string>{"ft4", "cw"}));
  EXPECT_TRUE(decoder_commands({"ft8", "wspr"}, {"wspr", "ft8"}).empty());
}

TEST(Station, AReceiverWhoseSlotsWaitForAWorkerSaysItIsBehind) {
  StationRun run({kiwi("a")});
  run.run_for(5.0);
  auto link = run.connector->last();
  const auto behind = [&] { return run.station->report().receivers[0].behind; };
  // The first number is the slots waiting and the second those being decoded. The next polls reach
  // 13.5 s after this, then 15.5 s, so the mark must appear between them, about one 15 s FT8 slot
  // after the wait began.
  link->load = {1, 4};  // a slot waits while four decode
  run.run_for(14.0);
  EXPECT_FALSE(behind());  // a busy moment, not yet a slot long
  run.run_for(2.0);
  EXPECT_TRUE(behind());
  EXPECT_NE(format_status_table(run.station->report()).find("receiving!"), std::string::npos);
  link->load = {0, 2};
  run.run_for(1.0);
  EXPECT_FALSE(behind());
  std::lock_guard lock(*run.records_mutex);
  std::vector<bool> marks;
  for (const auto& r : *run.records) {
    if (r.kind == Kind::state && r.detail.contains("behind")) marks.push_back(r.detail["behind"].get<bool>());
  }
  // Many polls ran in each condition, but a record is written just for the change: one when the
  // receiver falls behind and one when it has caught up.
  EXPECT_EQ(marks, (std::vector<bool>{true, false}));
}

TEST(Records, EveryResultBecomesARecordThatNamesItsReceiver) {
  auto clock = std::make_shared<util::ManualClock>(kMidnight + 12 * 3600.0 + 31.0);
  std::vector<Record> got;
  auto sink = std::make_shared<RecordSink>([&](const Record& r) { got.push_back(r); },
                                           std::vector<std::unique_ptr<OutputQueue>>{});
  auto feed = std::make_shared<Feed>("kiwi-20m", sink, clock);
  feed->set_tuning(Tuning{14074.0, "usb", 200, 3000, {"ft8"}});
  // The slot time is given twice, as the text 120015 and as milliseconds since midnight: 12 h and
  // 15 s are 43,215,000 ms. The clock is at 12:00:31, so the record's time must come from the slot
  // and not from the moment of delivery.
  receiver::RxDecode d{"120015", "CQ K1ABC FN42", "20m", "FT8", 14074.0, 43'215'000, -12.0f, 0.2f, 1234.0f};
  feed->on_decode(d);
  feed->on_decode({"120015", "K1ABC W9XYZ -05", "20m", "FT8", 14074.0, 43'215'000, -3.0f, 0.1f, 800.0f});
  feed->on_decode({"115800", "K1ABC FN42 37 dBm", "20m", "WSPR", 14095.6, 43'080'000, -20.0f, 0.5f, 1500.0f});
  feed->on_event("rx:text", {{"mode", "CW"}, {"text", "CQ"}, {"freq", 600.0}, {"band", "20m"}, {"dial_khz", 14074.0}});
  feed->on_event("rx:aprs", {{"src", "N0CALL-9"}, {"dst", "APRS"}, {"path", {"WIDE1-1"}}, {"info", "!4903.50N/07201.75W-"}});
  // A finished line of a picture is progress and makes no record; the completed picture does.
  // Hence seven inputs give six records.
  feed->on_event("rx:sstv", {{"kind", "line"}, {"mode", "Robot 36"}});
  feed->on_event("rx:sstv", {{"kind", "done"}, {"mode", "Robot 36"}, {"lines", 240}});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(feed->decodes(), 5u);

  const auto ft8 = to_json(got[0]);
  // The radio frequency is the dial frequency plus the audio offset: 14074.0 kHz is 14,074,000 Hz,
  // and 1234 Hz more gives 14,075,234.
  EXPECT_EQ(ft8, util::Json::parse(R"({"time":"2026-12-19T12:00:15Z","receiver":"kiwi-20m","kind":"decode",
      "mode":"FT8","band":"20m","dial_khz":14074.0,"text":"CQ K1ABC FN42","snr":-12.0,"dt":0.2,"freq_hz":1234.0,
      "rf_hz":14075234.0,"call":"K1ABC","grid":"FN42","heard_by":["kiwi-20m"]})"));
  // In a reply the sender's call is the second one, after the station addressed. The signal report
  // at the end must not be taken for a grid.
  EXPECT_EQ(got[1].call, "W9XYZ");
  EXPECT_EQ(got[1].grid, "");
  EXPECT_EQ(got[2].call, "K1ABC");
  EXPECT_EQ(got[2].grid, "FN42");
  EXPECT_EQ(iso_time(got[2].time), "2026-12-19T11:58:00Z");
  EXPECT_EQ(got[3].kind, Kind::text);
  EXPECT_EQ(got[3].rf_hz, 14074600.0);
  EXPECT_EQ(got[4].kind, Kind::packet);
  EXPECT_EQ(got[4].text, "N0CALL-9>APRS,WIDE1-1:!4903.50N/07201.75W-");
  EXPECT_EQ(got[4].call, "N0CALL-9");
  EXPECT_EQ(got[5].kind, Kind::picture);
  EXPECT_EQ(got[5].text, "done 240 lines");

  // Just after midnight, the last slot of the day before keeps its date.
  clock->set_unix_seconds(kMidnight + 86400.0 + 2.0);
  feed->on_decode({"235945", "CQ K1ABC FN42", "20m", "FT8", 14074.0, 86'385'000, -12.0f, 0.2f, 1234.0f});
  EXPECT_EQ(iso_time(got.back().time), "2026-12-19T23:59:45Z");
}

TEST(Records, JsonlWritesALinePerRecordAndANewFilePerDay) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("corvid-jsonl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The queue lives in a block of its own so that it and its output are gone before the files
    // are read back.
    OutputQueue queue("jsonl", std::make_unique<JsonlOutput>((dir / "spots-%Y%m%d.jsonl").string()));
    // Two records fall on the 19th and one five seconds into the 20th. The file name has to follow
    // the record's time, as no clock is passed in here.
    for (const double t : {kMidnight + 10.0, kMidnight + 20.0, kMidnight + 86400.0 + 5.0}) {
      Record r;
      r.time = t;
      r.receiver = "a";
      r.kind = Kind::decode;
      r.text = "CQ K1ABC FN42";
      queue.offer(r);
    }
    queue.drain();
    EXPECT_EQ(queue.report().written, 3u);
  }
  const auto lines = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<util::Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(util::Json::parse(line));
    return out;
  };
  const auto first = lines(dir / "spots-20261219.jsonl");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["time"], "2026-12-19T00:00:20Z");
  EXPECT_EQ(lines(dir / "spots-20261220.jsonl").size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(Records, ASlowOutputDropsItsOldestRecordsAndDelaysNoOther) {
  struct Slow final : Output {
    // The flag is shared because the output itself is moved into its queue, and the test still has
    // to release it afterwards.
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::expected<void, std::string> write(const Record&) override {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      return {};
    }
  };
  struct Counting final : Output {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    std::expected<void, std::string> write(const Record&) override {
      ++*count;
      return {};
    }
  };
  auto slow = std::make_unique<Slow>();
  auto release = slow->release;
  auto fast = std::make_unique<Counting>();
  auto count = fast->count;
  std::vector<std::unique_ptr<OutputQueue>> queues;
  // The slow queue holds 100 records and must overflow when 1000 arrive; the fast one has room for
  // all of them and may lose none.
  queues.push_back(std::make_unique<OutputQueue>("slow", std::move(slow), 100));
  queues.push_back(std::make_unique<OutputQueue>("fast", std::move(fast), 10'000));
  RecordSink sink(nullptr, std::move(queues));
  for (int i = 0; i < 1000; ++i) sink.deliver(Record{});
  // This waits in real time, about two seconds at least before it gives up, while the slow output
  // is still blocked in its first write.
  for (int i = 0; i < 2000 && count->load() < 1000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count->load(), 1000);  // never held up by the slow one
  const auto outputs = sink.outputs();
  // The release must come before the drain, since the slow write doesn't return until the flag is
  // set.
  release->store(true);
  outputs[0]->drain();
  // Of 1000 records about 100 stay in the queue and the rest are dropped. The limit is a little
  // under 900 because the writer may already have taken records out. Written and dropped together
  // must still account for every record.
  EXPECT_GE(outputs[0]->report().dropped, 890u);
  EXPECT_EQ(outputs[0]->report().written + outputs[0]->report().dropped, 1000u);
}

}  // namespace
}  // namespace corvid::station
