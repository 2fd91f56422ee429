/*
 * Checks the receiver from its small parts up to whole connections: status JSON, base64, server
 * messages, the login and read calls, the audio chain, and at last the Receiver handle against
 * simulated KiwiSDR and OpenWebRX servers on local ports. The audio chain runs on a clock moved by
 * hand, so its timing is exact. Connections run on threads of their own, so those tests start a
 * simulator, start the receiver, and wait with a time limit until a command has reached the server
 * or an event has reached the collector before they go on. The connection threads share the status
 * with the test, which is why it is read under its mutex while they may write to it.
 */
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/records.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvid::receiver {
namespace {

// Compares the whole text, so a renamed key, a changed default or a whole number printed without
// its ".0" shows up here.
TEST(RxStatus, DefaultSerialisesWithSortedKeys) {
  const auto text = util::to_text(RxStatus::default_for("kiwi.example.org:8073").to_json());
  EXPECT_EQ(text,
            "{\"audio\":false,\"audio_drops\":0,\"decoder\":\"\",\"decodes_total\":0,"
            "\"freq_khz\":0.0,\"ft8\":false,\"hi_cut\":3000,\"lo_cut\":200,"
            "\"max_freq_khz\":30000.0,\"message\":\"\",\"mode\":\"usb\",\"ranges_khz\":[],"
            "\"running\":false,\"sample_rate\":12000,\"slot_sec\":0.0,\"smeter_db\":-127.0,"
            "\"source\":\"kiwi.example.org:8073\",\"wf_cf_khz\":0.0,\"wf_zoom\":9}");
}

TEST(RxStatus, SerialisesRangesAndFloatFields) {
  auto status = RxStatus::default_for("h:1");
  status.ranges_khz = {{144000.0, 146000.0}, {7000.5, 7200.0}};
  // 14.7f widened to double is about 14.6999998, so the expected "14.7" holds only if the value is
  // written with the precision of a float. The same goes for -73.1f.
  status.slot_sec = 14.7f;
  status.smeter_db = -73.1f;
  status.running = true;
  status.message = "receiving";
  const auto body = status.to_json();
  EXPECT_EQ(util::to_text(body["ranges_khz"]), "[[144000.0,146000.0],[7000.5,7200.0]]");
  EXPECT_EQ(util::to_text(body["slot_sec"]), "14.7");
  EXPECT_EQ(util::to_text(body["smeter_db"]), "-73.1");
  EXPECT_EQ(body["running"], true);
  // The same 19 keys as in the default status: filling fields in neither adds nor removes any.
  EXPECT_EQ(body.size(), 19u);
}

// Callbacks are wrapped by make_event_callback and make_decode_callback, and an exception must not
// get past emit or deliver. They are called on a separate thread because an exception leaving a
// thread's function ends the whole process, which is what a throwing caller would otherwise do to
// a connection.
TEST(Callbacks, ExceptionsStayInsideTheCall) {
  int calls = 0;
  auto on_event = make_event_callback([&](std::string_view, const Json&) {
    ++calls;
    throw std::runtime_error("caller bug");
  });
  // Throws an int, which a handler for std::exception alone would let through.
  auto on_decode = make_decode_callback([&](RxDecode) { throw 42; });
  std::thread worker([&] {
    emit(on_event, event::kStatus, Json(nullptr));
    deliver(on_decode, RxDecode{});
  });
  // The join also makes the plain int calls readable here, since the worker was the one writing
  // it.
  worker.join();
  EXPECT_EQ(calls, 1);
  emit(nullptr, event::kStatus, Json(nullptr));  // no callback: nothing happens
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPadding) {
  struct Case {
    const char* plain;
    const char* coded;
  };
  // Covers each remainder of the length by three: one byte left over gives two padding signs, two
  // give one, none gives none.
  const Case cases[] = {{"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(b64(bytes_of(c.plain)), c.coded);
    EXPECT_EQ(b64_decode(c.coded), bytes_of(c.plain));
  }
  // Chosen to reach both signs at the end of the alphabet: fb ff bf splits into the six-bit values
  // 62, 63, 62, 63, hence "+/+/". The two bytes left, 00 3e, give 0, 3 and 56, hence "AD4" and one
  // padding sign.
  const std::vector<uint8_t> all = {0xfb, 0xff, 0xbf, 0x00, 0x3e};
  EXPECT_EQ(b64(all), "+/+/AD4=");
  // Four bytes are one full group and one byte over, so two groups of four characters.
  EXPECT_EQ(b64(std::vector<uint8_t>(4)).size(), 8u);
  EXPECT_EQ(b64(std::vector<uint8_t>(6)), "AAAAAAAA");
}

TEST(Base64, DecodingSkipsEverythingOutsideTheAlphabet) {
  const std::vector<uint8_t> want = {1, 2, 3};
  EXPECT_EQ(b64(want), "AQID");
  // A padding sign is skipped like any other foreign character and does not end the input, so the
  // letters after it still count. The "-" and "_" of the URL-safe alphabet are foreign here too.
  for (const char* noisy : {"AQID", "A Q\nI\r\nD", "=A=Q=I=D=", "AQ ID====", "\tAQ-I_D*"}) {
    EXPECT_EQ(b64_decode(noisy), want) << noisy;
  }
  EXPECT_TRUE(b64_decode("").empty());
  EXPECT_TRUE(b64_decode("==== \n!").empty());
  EXPECT_TRUE(b64_decode("A").empty());                      // 6 bits: less than a byte
  EXPECT_EQ(b64_decode("AQ"), std::vector<uint8_t>{1});      // 12 bits: one byte, 4 dropped
}

}  // namespace
}  // namespace corvid::receiver

#include "corvid/receiver/kiwi.hpp"

namespace corvid::receiver {
namespace {

// The first token that ends a connection decides the error, and later ones are not looked at. For
// too_busy only the value 0 has a text of its own; 1 and even an empty value both mean a full
// receiver.
TEST(HandleMsg, TerminatingTokensAndBandwidth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"badp=0", nullptr},
      {"badp=1", "KiwiSDR: wrong password"},
      {"foo=1 badp=2", "KiwiSDR: wrong password"},
      {"badp=3", nullptr},
      {"badp=10", nullptr},
      {"down=1", "KiwiSDR: receiver is offline"},
      {"down=0 down=11", nullptr},
      {"too_busy=0",
       "KiwiSDR: this receiver does not allow API clients (owner set 0 API channels); pick "
       "another one"},
      {"too_busy=1", "KiwiSDR: receiver is full (all channels busy)"},
      {"too_busy=", "KiwiSDR: receiver is full (all channels busy)"},
      {"redirect=http://kiwi2.example:8074", "KiwiSDR: redirect=http://kiwi2.example:8074"},
      {"BADP=1 Down=1", nullptr},  // case-sensitive
      {"down=1 badp=1", "KiwiSDR: receiver is offline"},  // the first terminating token wins
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // A new status for each case, so no case sees what an earlier one stored.
    SharedStatus status;
    auto got = handle_msg(c.text, status);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error();
    } else {
      // Stops here on an unexpected success, as error() has nothing to return then.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(HandleMsg, BandwidthSetsMaxFrequencyOnlyWhenItParses) {
  struct Case {
    const char* text;
    double max_freq_khz;
  };
  // Values are divided by 1000, from Hz to kHz: 32000000.5 becomes 32000.0005, so the fraction is
  // kept. The first case equals the default and shows only that another token before it does no
  // harm; the last one shows that an exponent is accepted.
  const Case cases[] = {{"badp=0 bandwidth=30000000", 30000.0},
                        {"bandwidth=32000000.5", 32000.0005},
                        {"bandwidth=abc", 30000.0},
                        {"bandwidth=", 30000.0},
                        {"bandwidth=1e7", 10000.0}};
  for (const auto& c : cases) {
    SharedStatus status;
    // A bandwidth that cannot be read must not end the connection, so success is required in all
    // the cases.
    ASSERT_TRUE(handle_msg(c.text, status).has_value()) << c.text;
    EXPECT_DOUBLE_EQ(status.status.max_freq_khz, c.max_freq_khz) << c.text;
  }
}

TEST(KiwiMsgText, IsLossyUtf8AndTrimmed) {
  // The invalid byte is replaced rather than dropped, so it stays part of its token; this is what
  // makes a damaged "badp=0" differ from a good one in the probe cases below.
  EXPECT_EQ(kiwi_msg_text(" badp=0\xFF \n"), "badp=0\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvid::receiver

#include "corvid/testing/kiwi_sim.hpp"

#include <chrono>
#include <mutex>
#include <regex>

#include <fmt/format.h>

namespace corvid::receiver {
namespace {

using namespace std::chrono_literals;
using testing::KiwiSim;
using testing::KiwiSimOptions;

// With std::nullopt the simulator takes the login and gives no answer, which is how the time-out
// case is made.
KiwiSimOptions answering(std::optional<std::string> reply) {
  KiwiSimOptions options;
  options.auth_reply = std::move(reply);
  return options;
}

// A probe is stricter than handle_msg: here only the exact token badp=0 is a success and any other
// badp value asks for a password, even 3 and 12, while handle_msg lets badp=3 pass. The other
// refusals come back as the bare token, without the "KiwiSDR: " in front.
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
    // The time-out of one second is also the least time the case without a reply has to take,
    // which is checked below.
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
    // An ASSERT, since front() on an empty list is undefined. The login is sent whatever the
    // server answers, and with an empty password.
    ASSERT_FALSE(sim.commands().empty());
    EXPECT_EQ(sim.commands().front().text, "SET auth t=kiwi p=");
  }
}

TEST(Probe, RefusedPortAndUnknownHostCarryTheAddress) {
  uint16_t closed_port;
  {
    // The simulator lives only in this block. Once it is destroyed nothing listens on the port it
    // was given, so a connection to it is refused.
    KiwiSim gone;
    closed_port = gone.port();
  }
  auto refused = probe("127.0.0.1", closed_port, 1s);
  ASSERT_FALSE(refused.has_value());
  // Only the beginning is compared, because the rest is the system's own wording for a refused
  // connection.
  EXPECT_TRUE(refused.error().starts_with(fmt::format("KiwiSDR 127.0.0.1:{}: ", closed_port)))
      << refused.error();
  // The top-level domain .invalid is reserved and does not resolve, so this fails at the name
  // lookup and not at the connection.
  auto unknown = probe("no-such-host.invalid", 8073, 1s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("KiwiSDR no-such-host.invalid:8073: ")) << unknown.error();
}

// Collects events in the order they arrive. The callback holds a pointer to this object, so the
// log must outlive every connection that was given the callback; the mutex lets it be called from
// another thread.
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
  // The connect call can return before the simulator has read the login, so the test waits for the
  // command to arrive.
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return !c.empty(); }, 2s));
  // The server gets the password as it was typed, blank included, while the event below must not
  // show it.
  EXPECT_EQ(sim.commands().front().text, "SET auth t=kiwi p=s3cret pw");
  EXPECT_EQ(sim.commands().front().stream, "SND");
  EXPECT_TRUE(std::regex_match(sim.targets().front(), std::regex("/kiwi/[0-9]{13,}/SND")));

  // The login is reported exactly once, as an rx:sent event.
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].first, "rx:sent");
  const std::string reported = log.events[0].second.get<std::string>();
  EXPECT_TRUE(reported.starts_with("SET auth t=kiwi p=")) << reported;
  // Searching for a part of the password also catches a mask that hides only some of it.
  EXPECT_EQ(reported.find("s3cret"), std::string::npos) << reported;

  // kiwi_send both writes to the server and reports the text through the callback; the two checks
  // that follow look at one side each.
  ASSERT_TRUE(kiwi_send(*conn, log.callback(), "SET keepalive").has_value());
  EXPECT_EQ(log.events.back().second, Json("SET keepalive"));
  EXPECT_TRUE(sim.wait_for([](const auto& c) { return c.size() == 2; }, 2s));
}

// A read has three outcomes: an error when the connection is lost, an empty optional when nothing
// came within one step, and a message otherwise. A Close frame counts as a message, with its code
// and reason, and is not an error.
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
  // The bound lies a little under the step of about 300 ms, to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);

  const std::vector<uint8_t> bins = {1, 2, 3};
  sim.send_wf(bins, 7);
  // A default ReadOutcome is a success without a message, which is just the state the loop goes on
  // in, so the first read is always made. Ten idle steps bound the wait to about three seconds.
  ReadOutcome frame;
  for (int i = 0; i < 10 && frame.has_value() && !frame->has_value(); ++i) frame = kiwi_read(*conn);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  // Three bins and 15 bytes in front of them, the "W/F" tag among those.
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
  // Waits until the login has arrived on the new stream, so that the drop hits a connection the
  // simulator already knows.
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return c.back().stream == "SND"; }, 2s));
  sim.drop("SND");
  ReadOutcome lost;
  // Unlike the loops above, this one also reads on past messages, because the login answer may
  // come before the loss is noticed. Only an error ends it early.
  for (int i = 0; i < 20 && lost.has_value(); ++i) lost = kiwi_read(*again);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().starts_with("KiwiSDR connection lost: ")) << lost.error();
}

}  // namespace
}  // namespace corvid::receiver

#include "corvid/receiver/audio_chain.hpp"
#include "corvid/receiver/kiwi_loops.hpp"
#include "corvid/receiver/receiver.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "tests/collectors.hpp"

#include <cstdlib>

namespace corvid::receiver {
namespace {

// Builds an AudioChain without a network: the events, the status and the clock stay in the test's
// hands, and time moves only when the test advances it. Params are handed over in make(), so a
// test changes them before calling it.
struct ChainFixture {
  Events events;
  StatusHandle status = std::make_shared<SharedStatus>();
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(1'700'000'000.0);
  StartParams params;

  AudioChain make(playback::SharedHandle playback = nullptr) {
    // Resets the shared status, so whatever a test wants to find in it beforehand must be set
    // after make().
    status->status = RxStatus::default_for("h:1");
    return AudioChain(events.callback(), status, params, nullptr, std::move(playback), clock);
  }
};

TEST(AudioChain, FirstBlockMarksReceivingAndAudioBecomesPcm) {
  ChainFixture f;
  auto chain = f.make();
  f.status->status.message = "connecting";
  // Samples are scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so 16383, and -1.0
  // gives -32767. Values beyond full scale stop at the limits of int16, so 2.0 gives 32767 and
  // -2.0 gives -32768, one lower than -1.0.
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
  // The PCM is little-endian, so the low byte comes first.
  for (std::size_t i = 0; i < bytes.size(); i += 2) pcm.push_back(int16_t(bytes[i] | bytes[i + 1] << 8));
  EXPECT_EQ(pcm, (std::vector<int16_t>{32767, -32767, 32767, -32768, 16383, 0}));

  // A marker that would be overwritten if a later block set the message again.
  f.status->status.message = "other";
  const std::vector<float> two = {0.1f, 0.2f};
  chain.push(two, true, -73.5f);
  EXPECT_EQ(f.status->status.message, "other");  // only the first block touches it
  EXPECT_EQ(f.status->status.smeter_db, -73.5f);
  const auto pcm2 = f.events.named("rx:audio").back()["pcm"].get<std::string>();
  // Two samples are four bytes, which base64 turns into eight characters, the last two of them
  // padding.
  EXPECT_EQ(pcm2.size(), 8u);
  EXPECT_TRUE(pcm2.ends_with("=="));
}

TEST(AudioChain, AudioOffOrPlaybackSendsNoEvents) {
  ChainFixture f;
  auto playback = std::make_shared<playback::Shared>();
  // While playback is active the samples go to its queue instead of into rx:audio events; the test
  // keeps its own handle to count them.
  playback->set_active(true);
  auto to_device = f.make(playback);
  const std::vector<float> block(100, 0.25f);
  to_device.push(block, false, 0.0f);
  EXPECT_EQ(playback->queued(), 100u);
  EXPECT_TRUE(f.events.named("rx:audio").empty());

  to_device.handle_cmd(cmd::Audio{false});
  to_device.push(block, false, 0.0f);
  // Still the 100 samples of the first push: with audio off the second block does not reach the
  // queue either.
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
  // A constant 0.25 has an RMS of 0.25, and 20 log10(0.25) is -12.04 dB. Samples alternating
  // between 1 and -1 have an RMS of 1, hence 0 dB below.
  EXPECT_NEAR(f.status->audio_level().level_dbfs, -12.04f, 0.01f);
  chain.push(std::vector<float>{1.0f, -1.0f}, false, 0.0f);
  EXPECT_NEAR(f.status->audio_level().level_dbfs, 0.0f, 1e-4f);  // the latest block only
  chain.push(std::vector<float>(50, 0.0f), false, 0.0f);
  chain.push(std::vector<float>{}, false, 0.0f);
  // The count runs on over all the blocks, 100 + 2 + 50 + 0, while the level is replaced. Silence
  // has no finite level in decibels, so it reads as minus infinity.
  EXPECT_EQ(f.status->audio_level().samples, 152u);
  EXPECT_EQ(f.status->audio_level().level_dbfs, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(f.events.named("rx:audio").empty());
}

// Traced from construction at 0 ms: the tick at 0 sends nothing, the one at 600 ms sends, the one
// at 900 ms comes just 300 ms after that and is held back, and the one at 1200 ms sends again. The
// interval is counted from the last status sent, not from the last tick.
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
  // A reference into the shared status: the rate and the commands are visible there at once,
  // without waiting for the next status event.
  const auto& s = f.status->status;
  EXPECT_EQ(s.sample_rate, 11025u);
  EXPECT_EQ(s.mode, "lsb");
  EXPECT_EQ(s.freq_khz, 7100.0);
  EXPECT_EQ(s.lo_cut, -2700);
  EXPECT_EQ(s.decoder, "cw");
  EXPECT_EQ(chain.mode(), "lsb");
}

TEST(TuneCmd, PrintsThreeDecimals) {
  // Zeros are filled up to three decimals, so a whole number of kilohertz still goes out as
  // 14074.000.
  EXPECT_EQ(tune_cmd("usb", 200, 3000, 14074.0), "SET mod=usb low_cut=200 high_cut=3000 freq=14074.000");
  EXPECT_EQ(tune_cmd("cw", 300, 700, 7030.12345), "SET mod=cw low_cut=300 high_cut=700 freq=7030.123");
}

// Returns one stream's commands in order of arrival. Keepalives are left out because they depend
// on time and would shift the positions that the login comparison relies on.
std::vector<std::string> texts_on(const KiwiSim& sim, std::string_view stream) {
  std::vector<std::string> out;
  for (const auto& c : sim.commands()) {
    if (c.stream == stream && c.text != "SET keepalive") out.push_back(c.text);
  }
  return out;
}

// Compares whole texts, case included, so "set agc=0" and "SET agc=0" are told apart.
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
  // This is the last command of the sound login, so once it has arrived the whole sequence below
  // can be compared.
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
  // Guards the iterator range of the next line, which would run past the end if fewer commands had
  // come.
  ASSERT_GE(snd.size(), login.size());
  EXPECT_EQ(std::vector<std::string>(snd.begin(), snd.begin() + login.size()), login);
  const auto wf = texts_on(sim, "W/F");
  EXPECT_EQ(wf.at(2), "SET zoom=9 cf=14074.000");

  const std::vector<int16_t> samples = {-32768, 32767, 0, 16384};
  sim.send_snd(samples, 100, 1270);
  // Numbers 101 and 102 are missing, which makes two lost frames. With the one lost at the wrap
  // further down, 4294967295 to 1 with 0 missing, the total is 3.
  sim.send_snd(samples, 103, 1270);
  // The length is given because the text contains zero bytes. The counter is little-endian, 0x68
  // being 104, and the S-meter value big-endian, 0x04F6 being 1270. As 104 follows 103, nothing is
  // lost here.
  sim.send_binary("SND", std::string("SND\0\x68\0\0\0\x04\xF6", 10));  // no samples, seq 104
  sim.send_snd(samples, 5000, 1270);        // a restart of the counter is no loss
  sim.send_snd(samples, 4294967295u, 1270);
  sim.send_snd(samples, 1, 1270);           // wrapped: one frame lost
  const std::vector<uint8_t> bins = {0, 128, 255};
  sim.send_wf(bins);
  // Six sound frames were sent and six audio events are awaited, so the frame without samples
  // produces one as well.
  ASSERT_TRUE(events.wait([&] { return events.named("rx:audio").size() >= 6 && !events.named("rx:wf").empty(); }));
  {
    std::lock_guard lock(rx.status()->mutex);
    const auto& s = rx.status()->status;
    EXPECT_EQ(s.audio_drops, 3u);
    // The raw value 1270 is in tenths of a decibel above -127, so it comes out as 0.
    EXPECT_EQ(s.smeter_db, 0.0f);
    EXPECT_EQ(s.message, "receiving");
    EXPECT_EQ(s.max_freq_khz, 30000.0);
  }
  const auto first = b64_decode(events.named("rx:audio")[0]["pcm"].get<std::string>());
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(int16_t(first[0] | first[1] << 8), -32767);  // -1.0 back out as trunc(-32767.0)
  const Json frame = events.named("rx:wf")[0];
  // The bins 00 80 ff split into the six-bit values 0, 8, 3 and 63, which are "AID/".
  EXPECT_EQ(frame["bins"], "AID/");
  EXPECT_EQ(frame["seq"], 1);
  EXPECT_EQ(frame["zoom"], 9);
  // Each zoom step halves the span, so zoom 9 shows 30000 / 512, about 58.6 kHz.
  EXPECT_DOUBLE_EQ(frame["span_khz"].get<double>(), 30000.0 / 512.0);

  // Commands now reach the server; a raw command must begin with "SET ".
  ASSERT_TRUE(rx.command(cmd::Tune{"lsb", 7100.0, -2700, -300}).has_value());
  // The call succeeds because the command is merely queued; the connection thread then drops it
  // for its lower-case "set".
  ASSERT_TRUE(rx.command(cmd::Raw{"set agc=0"}).has_value());
  ASSERT_TRUE(rx.command(cmd::Raw{"SET agc=0"}).has_value());
  // Zoom 20 is out of range and is limited to 14 before it is sent.
  ASSERT_TRUE(rx.command(cmd::Waterfall{7100.0, 20}).has_value());
  ASSERT_TRUE(sim.wait_for([](const auto& c) { return has_text(c, "SET zoom=14 cf=7100.000"); }, 5s));
  // The tune and the lower-case command were queued before this one. Once it has arrived both have
  // been dealt with, so the absence checked below is final and not just early.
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
  // The three sources of the suffix: the code and reason of the Close frame, else the last notable
  // server message, else nothing. A code with an empty reason adds no suffix.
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
    // Sent ahead of the close on the same stream, so the client has read it by the time it words
    // the reason.
    if (!c.notable.empty()) sim.send_msg("SND", c.notable);
    sim.close("SND", c.code, c.reason);
    // The status with running false comes last, so the error event checked next has already been
    // delivered.
    ASSERT_TRUE(events.wait([&] {
      const auto statuses = events.named("rx:status");
      return !statuses.empty() && statuses.back()["running"] == false;
    }));
    const std::string want = fmt::format("KiwiSDR 127.0.0.1:{} closed the connection{}", sim.port(), c.suffix);
    EXPECT_EQ(events.named("rx:error")[0], want);
    const Json last = events.named("rx:status").back();
    EXPECT_EQ(last["running"], false);
    EXPECT_EQ(last["message"], want);
    // The handle was not stopped, only its connection ended, so the command finds a closed
    // channel. After stop() the answer is "receiver is not running" instead.
    EXPECT_EQ(rx.command(cmd::Tune{"usb", 1.0, 0, 0}).error(), "sending on a closed channel");
    if (!c.notable.empty()) {
      EXPECT_EQ(events.named("rx:msg").back(), c.notable);
    }
  }
}

TEST(Receiver, StoppedHandlesAndImmediateStop) {
  Receiver idle;
  EXPECT_EQ(idle.command(cmd::Tune{}).error(), "receiver is not running");
  // The waterfall has an error text of its own, so a caller can tell which part is missing.
  EXPECT_EQ(idle.command(cmd::Waterfall{}).error(), "waterfall is not running");
  // Stopping a receiver that was never started is allowed and still leaves the message "stopped".
  idle.stop();
  EXPECT_FALSE(idle.status()->status.running);
  EXPECT_EQ(idle.status()->status.message, "stopped");

  KiwiSim sim;
  Events events;
  Receiver rx;
  rx.start_kiwi(events.fn(), kiwi_params(sim.port()), nullptr);
  rx.stop();
  std::this_thread::sleep_for(500ms);  // whatever the old threads still do is gated away
  const auto all = events.collected.all();
  // Exactly one event, the final status from stop() itself. What the connection produces
  // afterwards no longer reaches the callback.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "rx:status");
  EXPECT_EQ(all[0].second["message"], "stopped");

  // A second start replaces the first: the status shows the new source.
  Events second;
  auto params = kiwi_params(sim.port());
  // The same simulator under another name, so the new source can be told from the old one.
  params.host = "localhost";
  rx.start_kiwi(second.fn(), params, nullptr);
  // Read without any wait: start_kiwi fills in the source and the running flag before it returns.
  EXPECT_EQ(rx.status()->status.source, fmt::format("localhost:{}", sim.port()));
  EXPECT_TRUE(rx.status()->status.running);
  rx.stop();
}

TEST(Receiver, CallbackExceptionsDoNotEndTheConnection) {
  KiwiSim sim;
  // Atomic, because the callback counts on the connection's thread while the test polls here.
  std::atomic<int> audio{0};
  Receiver rx;
  rx.start_kiwi(
      [&](std::string_view name, const Json&) {
        if (name == "rx:audio") ++audio;
        // Thrown after counting and for every event, so a count of two shows that the connection
        // outlived the first exception.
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
  // Gives false if the wait runs out, so callers have to assert on it.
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
  // Zoom 20 is limited to 14, as on a KiwiSDR. The status is read under its mutex because the
  // connection thread is the one that changes it.
  ASSERT_TRUE(events.wait([&] {
    std::lock_guard lock(rx.status()->mutex);
    return rx.status()->status.wf_zoom == 14;
  }));
  ASSERT_TRUE(rx.command(cmd::Tune{"lsb", 7050.0, -3000, -200}).has_value());
  // The server is told the offset from its centre in Hz: 7050.0 kHz lies 50 kHz below 7100.0,
  // hence -50000.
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
  // Compares the full list, so the close must be reported once and no second error may follow it.
  EXPECT_EQ(events.named("rx:error"), std::vector<Json>{Json(want)});
  EXPECT_EQ(events.named("rx:status").back()["message"], want);
  // As with a KiwiSDR, a connection ended by its server leaves a closed channel until stop() is
  // called.
  EXPECT_EQ(rx.command(cmd::Tune{"usb", 7000.0, 200, 3000}).error(), "sending on a closed channel");
}

TEST(Receiver, OpenWebRxImmediateStopAndRestart) {
  testing::OwrxSim sim(owrx_with_audio());
  Events events;
  Receiver rx;
  rx.start_kiwi(events.fn(), owrx_params(sim), nullptr);
  {
    std::lock_guard lock(rx.status()->mutex);
    EXPECT_EQ(rx.status()->status.message, "connecting");
  }
  rx.stop();
  std::this_thread::sleep_for(500ms);  // whatever the old thread still does is gated away
  const auto all = events.collected.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "rx:status");
  EXPECT_EQ(all[0].second["message"], "stopped");

  // A restart while a connection runs: the first one's events end with the final status.
  Events first;
  rx.start_kiwi(first.fn(), owrx_params(sim), nullptr);
  ASSERT_TRUE(received_audio(first));
  Events second;
  rx.start_kiwi(second.fn(), owrx_params(sim), nullptr);
  const auto events_of_first = [&] { return first.collected.all(); };
  // Taken after the second start has returned. By then the first connection's final status must
  // already be the last entry, so a restart ends the old connection before it returns.
  const auto seen = events_of_first();
  EXPECT_EQ(seen.back().first, "rx:status");
  EXPECT_EQ(seen.back().second["message"], "stopped");
  ASSERT_TRUE(received_audio(second));
  std::this_thread::sleep_for(300ms);
  // The same count after 300 ms of the second connection running: nothing more reaches the first
  // callback.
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
  // Even threads use the KiwiSDR simulator and odd ones the OpenWebRX simulator, so each server
  // has two callers at a time.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      // Shared and not a plain local, because the loops of a receiver that was dropped while
      // running may still be alive after its round, even after this thread's function has ended.
      auto events = std::make_shared<Events>();
      for (int round = 0; round < 6; ++round) {
        StartParams params = t % 2 == 0 ? kiwi_params(kiwi.port()) : owrx_params(owrx);
        // The waterfall alternates by two and the way of ending by three, so the six rounds go
        // through all six combinations.
        params.waterfall = round % 2 == 0;
        Receiver rx;
        rx.start_kiwi(feeding(events), params, nullptr);
        (void)rx.command(cmd::Tune{"lsb", 7050.0 + round, -2700, -300});
        (void)rx.command(cmd::Waterfall{7050.0, 3});
        if (round % 3 == 0) {
          rx.stop();
        } else if (round % 3 == 1) {
          // From 0 to 150 ms depending on the thread, so the replacement meets connections at
          // different stages of their start.
          std::this_thread::sleep_for(std::chrono::milliseconds(50 * t));
          rx.start_kiwi(feeding(events), params, nullptr);  // replaces the first connection
          rx.stop();
        }  // else dropped while it runs: its loops end on their own
      }
      // The rounds that call stop() each leave a final status, so at least one must have come.
      EXPECT_TRUE(events->wait([&] { return !events->named("rx:status").empty(); }));
    });
  }
  // Joined before the simulators, which were declared first, are destroyed.
  for (auto& c : callers) c.join();
}

// A program may end while a connection is in the middle of its loop: its static objects are
// destroyed while the connection thread still draws waterfall lines (with the spectrum of the
// audio, in USB). Under a sanitizer, a thread that touches a destroyed object fails the exit.
TEST(Receiver, TheProgramMayExitWhileAConnectionRuns) {
  // In this style the child runs the test program anew instead of going on from a bare fork, which
  // would carry over just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts threads of its own
  // The child exits with 0 once ten waterfall lines have been drawn, which proves that the
  // connection was in its loop at that moment, and with 3 if 30 s pass first. A sanitizer report
  // during the exit changes the code too, and the test fails.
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
