#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/records.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvid::receiver {
namespace {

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
  status.slot_sec = 14.7f;
  status.smeter_db = -73.1f;
  status.running = true;
  status.message = "receiving";
  const auto body = status.to_json();
  EXPECT_EQ(util::to_text(body["ranges_khz"]), "[[144000.0,146000.0],[7000.5,7200.0]]");
  EXPECT_EQ(util::to_text(body["slot_sec"]), "14.7");
  EXPECT_EQ(util::to_text(body["smeter_db"]), "-73.1");
  EXPECT_EQ(body["running"], true);
  EXPECT_EQ(body.size(), 19u);
}

TEST(Callbacks, ExceptionsStayInsideTheCall) {
  int calls = 0;
  auto on_event = make_event_callback([&](std::string_view, const Json&) {
    ++calls;
    throw std::runtime_error("caller bug");
  });
  auto on_decode = make_decode_callback([&](RxDecode) { throw 42; });
  std::thread worker([&] {
    emit(on_event, event::kStatus, Json(nullptr));
    deliver(on_decode, RxDecode{});
  });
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
  const Case cases[] = {{"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(b64(bytes_of(c.plain)), c.coded);
    EXPECT_EQ(b64_decode(c.coded), bytes_of(c.plain));
  }
  const std::vector<uint8_t> all = {0xfb, 0xff, 0xbf, 0x00, 0x3e};
  EXPECT_EQ(b64(all), "+/+/AD4=");
  EXPECT_EQ(b64(std::vector<uint8_t>(4)).size(), 8u);
  EXPECT_EQ(b64(std::vector<uint8_t>(6)), "AAAAAAAA");
}

TEST(Base64, DecodingSkipsEverythingOutsideTheAlphabet) {
  const std::vector<uint8_t> want = {1, 2, 3};
  EXPECT_EQ(b64(want), "AQID");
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
    SharedStatus status;
    auto got = handle_msg(c.text, status);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error();
    } else {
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
  const Case cases[] = {{"badp=0 bandwidth=30000000", 30000.0},
                        {"bandwidth=32000000.5", 32000.0005},
                        {"bandwidth=abc", 30000.0},
                        {"bandwidth=", 30000.0},
                        {"bandwidth=1e7", 10000.0}};
  for (const auto& c : cases) {
    SharedStatus status;
    ASSERT_TRUE(handle_msg(c.text, status).has_value()) << c.text;
    EXPECT_DOUBLE_EQ(status.status.max_freq_khz, c.max_freq_khz) << c.text;
  }
}

TEST(KiwiMsgText, IsLossyUtf8AndTrimmed) {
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

}  // namespace
}  // namespace corvid::receiver
