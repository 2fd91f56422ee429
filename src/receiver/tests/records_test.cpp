// The records and event plumbing every connection shares: the status body, callbacks that throw,
// and the Base64 of the audio events.
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/records.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvid::receiver {
namespace {

// The whole text is compared, so a key added, renamed or moved out of sorted order fails the test,
// as does a changed default.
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
  // Widened plainly to double, 14.7f would print as 14.699999809265137. The short text shows that
  // the float's own shortest decimal is what gets serialised.
  EXPECT_EQ(util::to_text(body["slot_sec"]), "14.7");
  EXPECT_EQ(util::to_text(body["smeter_db"]), "-73.1");
  EXPECT_EQ(body["running"], true);
  // The same 19 keys as in the default body: setting fields changes values and never adds or
  // removes a key.
  EXPECT_EQ(body.size(), 19u);
}

TEST(Callbacks, ExceptionsStayInsideTheCall) {
  int calls = 0;
  auto on_event = make_event_callback([&](std::string_view, const Json&) {
    ++calls;
    throw std::runtime_error("caller bug");
  });
  // Throws an int, which a handler for std::exception alone would miss.
  auto on_decode = make_decode_callback([&](RxDecode) { throw 42; });
  // An exception that leaves a thread's function calls std::terminate, so one escaping either call
  // would end the whole test program.
  std::thread worker([&] {
    emit(on_event, event::kStatus, Json(nullptr));
    deliver(on_decode, RxDecode{});
  });
  // Joining orders the worker's increment before the read below, so a plain int is enough for the
  // count.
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
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more: one byte left over gives two
  // characters and "==", two give three and "=".
  const Case cases[] = {{"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(b64(bytes_of(c.plain)), c.coded);
    EXPECT_EQ(b64_decode(c.coded), bytes_of(c.plain));
  }
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, which reach both "+" and
  // "/". The last two give 0, 3, 56 and one pad.
  const std::vector<uint8_t> all = {0xfb, 0xff, 0xbf, 0x00, 0x3e};
  EXPECT_EQ(b64(all), "+/+/AD4=");
  EXPECT_EQ(b64(std::vector<uint8_t>(4)).size(), 8u);
  EXPECT_EQ(b64(std::vector<uint8_t>(6)), "AAAAAAAA");
}

TEST(Base64, DecodingSkipsEverythingOutsideTheAlphabet) {
  const std::vector<uint8_t> want = {1, 2, 3};
  EXPECT_EQ(b64(want), "AQID");
  // "=" in mid-text does not end the decoding, and the "-" and "_" of the URL-safe alphabet are
  // skipped, not read as 62 and 63.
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
