// What the outputs for other programs write, byte for byte where the programs read bytes, and one
// spot per signal across receivers.
#include "corvid/station/station.hpp"
#include "corvid/util/text.hpp"
#include "feed.hpp"
#include "kiss_tcp.hpp"
#include "mqtt_output.hpp"
#include "tests/capture_output.hpp"
#include "tests/fake_link.hpp"
#include "wsjtx_files.hpp"
#include "wsjtx_udp.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvid::station {
namespace {

constexpr double kNoon = 1'797'638'400.0 + 12 * 3600.0;  // 2026-12-19 12:00 UTC

Record decode(std::string mode, std::string text, float snr, float dt, float freq, double dial_khz = 14074.0,
              double time = kNoon + 15.0) {
  Record r;
  r.time = time;
  r.receiver = "kiwi-20m";
  r.kind = Kind::decode;
  r.mode = std::move(mode);
  r.band = "20m";
  r.dial_khz = dial_khz;
  r.text = std::move(text);
  r.snr = snr;
  r.dt = dt;
  r.freq_hz = freq;
  r.rf_hz = dial_khz * 1000.0 + freq;
  const Sender s = message_sender(r.mode, r.text);
  r.call = s.call;
  r.grid = s.grid;
  return r;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += fmt::format("{:02X}", static_cast<uint8_t>(c));
  return out;
}

TEST(WsjtxFiles, AllTxtLinesInWsjtxLayout) {
  struct Case {
    Record record;
    std::string line;
  };
  const std::vector<Case> cases{
      {decode("FT8", "CQ K1ABC FN42", -12.4f, 0.31f, 1234.4f), "261219_120015    14.074 Rx FT8    -12  0.3 1234 CQ K1ABC FN42\n"},
      {decode("FT4", "W9XYZ K1ABC R-07", -5.0f, -0.4f, 2045.0f, 14080.0, kNoon + 22.5),
       "261219_120022    14.080 Rx FT4     -5 -0.4 2045 W9XYZ K1ABC R-07\n"},
      {decode("MSK144", "CQ K1ABC FN42", 3.0f, 7.9f, 1488.0f, 50260.0, kNoon + 18.0),
       "261219_120018    50.260 Rx MSK144   3  7.9 1488 CQ K1ABC FN42\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(all_txt_line(c.record), c.line);
  EXPECT_FALSE(all_txt_line(decode("WSPR", "K1ABC FN42 37 dBm", -21.0f, 0.33f, 1591.2f)));
  Record text = decode("FT8", "CQ", 0, 0, 0);
  text.kind = Kind::text;
  EXPECT_FALSE(all_txt_line(text));
}

TEST(WsjtxFiles, AllWsprLinesInWsprdLayout) {
  Record r = decode("WSPR", "K1ABC FN42 37 dBm", -21.0f, 0.33f, 1591.2f, 14095.6, kNoon + 600.0);
  const auto line = all_wspr_line(r);
  ASSERT_TRUE(line);
  // wsprd: "%6s %4s %3.0f %5.2f %11.7f  %-22s %2d %5.2f %2d %2d %4d %2d %3d %5u %5d"
  EXPECT_EQ(*line, "261219 1210 -21  0.33  14.0971912  K1ABC FN42 37           0  0.00  1  1    0  0   0     0     0\n");
  r.drift_hz = -2.6f;  // the drift over the transmission, in whole hertz as wsprd prints it
  EXPECT_EQ(all_wspr_line(r)->substr(57, 3), " -3");
  EXPECT_FALSE(all_wspr_line(decode("FT8", "CQ K1ABC FN42", -12.0f, 0.3f, 1234.0f)));
}

TEST(WsjtxUdp, MessagesInQtStreamEncoding) {
  // The header and schema of WSJT-X's own Heartbeat (protocol notes: Id "WSJT-X", max schema 3).
  EXPECT_EQ(hex(wsjtx::heartbeat("WSJT-X")),
            "ADBCCBDA" "00000002" "00000000" "00000006" "57534A542D58" "00000003" "00000006" + hex("corvid") + "00000000");
  const std::string d = wsjtx::decode("corvid-a", decode("FT8", "CQ K1ABC FN42", -12.4f, 0.5f, 1234.4f));
  // header, new, QTime 12:00:15, snr -12, dt 0.5 as a double, df 1234, mode "~", message, two flags
  EXPECT_EQ(hex(d), "ADBCCBDA" "00000002" "00000002" "00000008" + hex("corvid-a") + "01" "02936898" "FFFFFFF4" +
                        "3FE0000000000000" "000004D2" "00000001" + hex("~") + "0000000D" + hex("CQ K1ABC FN42") + "0000");
  const std::string w = wsjtx::decode("corvid-a", decode("WSPR", "K1ABC FN42 37 dBm", -21.0f, 0.5f, 1591.0f, 14095.6));
  EXPECT_EQ(hex(w), "ADBCCBDA" "00000002" "0000000A" "00000008" + hex("corvid-a") + "01" "02936898" "FFFFFFEB" +
                        "3FE0000000000000" "0000000000D71B27" "00000000" "00000005" + hex("K1ABC") + "00000004" +
                        hex("FN42") + "00000025" "00");
  Record text = decode("FT8", "CQ", 0, 0, 0);
  text.kind = Kind::text;
  EXPECT_TRUE(wsjtx::decode("corvid-a", text).empty());
  // Status: dial frequency first, then the mode; all 21 fields.
  const std::string s = wsjtx::status("corvid-a", {14074000, "FT8", "N0CALL", "FN42"});
  const std::string head = "ADBCCBDA" "00000002" "00000001" "00000008" + hex("corvid-a");
  ASSERT_TRUE(hex(s).starts_with(head + "0000000000D6C090" "00000003" + hex("FT8"))) << hex(s);
  EXPECT_NE(hex(s).find("00000006" + hex("N0CALL") + "00000004" + hex("FN42")), std::string::npos);
}

TEST(Kiss, FramesEscapedAndRebuiltFromThePacket) {
  const std::vector<uint8_t> data{0x01, 0xC0, 0xDB, 0x02};
  EXPECT_EQ(hex(kiss::frame(data)), "C00001DBDCDBDD02C0");

  Record p;
  p.kind = Kind::packet;
  p.mode = "APRS";
  p.detail = {{"src", "N0CALL-9"}, {"dst", "APRS"}, {"path", {"WIDE1-1*", "WIDE2-1"}}, {"info", "!4903.50N/07201.75W-"}};
  const auto frame = kiss::ax25_frame(p);
  ASSERT_TRUE(frame);
  const std::string bytes(frame->begin(), frame->end());
  // APRS (command bit), N0CALL-9, WIDE1-1 repeated, WIDE2-1 last, UI, no layer 3.
  EXPECT_EQ(hex(bytes), std::string("82A0A4A64040" "E0" "9C6086829898" "72" "AE92888A6240" "E2") +
                            "AE92888A6440" "63" "03F0" + hex("!4903.50N/07201.75W-"));
  p.detail["src"] = "TOOLONGCALL";
  EXPECT_FALSE(kiss::ax25_frame(p));
}

TEST(Kiss, TheFrameAsHeardGoesOutByteForByte) {
  // A frame whose information field holds bytes that `info` shows as spaces, and FEND/FESC.
  std::string heard = "\x82\xa0\xa4\xa6\x40\x40\xe0\x9c\x60\x86\x82\x98\x98\x61\x03\xf0>hi\x01\xc0\xdb\xe9";
  Record p;
  p.kind = Kind::packet;
  p.mode = "APRS";
  p.detail = {{"src", "N0CALL"}, {"dst", "APRS"}, {"path", util::Json::array()}, {"info", ">hi    "},
              {"frame", util::to_hex(heard)}};
  const auto sent = kiss::frame_to_send(p);
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::string(sent->begin(), sent->end()), heard);
  EXPECT_EQ(hex(kiss::frame(*sent)), "C000" + hex(heard.substr(0, 19)) + "01DBDCDBDDE9C0");

  // Without a usable frame the packet is built again, from its printable info.
  const std::string rebuilt = hex(heard.substr(0, 16)) + hex(">hi    ");
  for (const util::Json& frame : {util::Json(nullptr), util::Json("82a0z"), util::Json("82a0a4"), util::Json(7)}) {
    SCOPED_TRACE(frame.dump());
    p.detail["frame"] = frame;
    const auto again = kiss::frame_to_send(p);
    ASSERT_TRUE(again);
    EXPECT_EQ(hex(std::string(again->begin(), again->end())), rebuilt);
  }
}

TEST(Mqtt, TopicsFromThePattern) {
  Record r = decode("FT8", "CQ K1ABC FN42", -12.0f, 0.3f, 1234.0f);
  EXPECT_EQ(mqtt_topic("corvid/{station}/{receiver}/{mode}/{band}", "N0CALL", r), "corvid/N0CALL/kiwi-20m/FT8/20m");
  r.receiver = "a/b+#";
  r.band.clear();
  EXPECT_EQ(mqtt_topic("x/{receiver}/{band}/{other}", "N0CALL", r), "x/a_b__/-/{other}");
}

// Two receivers of one station that hear the same signals.
struct TwoReceivers {
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(kNoon + 14.0);
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<Captured> merged = std::make_shared<Captured>();
  std::shared_ptr<Captured> raw = std::make_shared<Captured>();
  std::unique_ptr<Station> station;

  TwoReceivers() {
    StationConfig config;
    for (const char* name : {"a", "b"}) {
      ReceiverConfig rx;
      rx.name = name;
      rx.host = "127.0.0.1";
      rx.port = name[0] == 'a' ? 8073 : 8074;
      rx.tuning = Tuning{14074.0, "usb", 200, 3000, {"ft8", "aprs"}};
      config.receivers.push_back(rx);
    }
    std::vector<std::unique_ptr<OutputQueue>> outputs;
    outputs.push_back(std::make_unique<OutputQueue>("merged", std::make_unique<CaptureOutput>(merged)));
    outputs.push_back(std::make_unique<OutputQueue>("raw", std::make_unique<CaptureOutput>(raw),
                                                    OutputQueue::kDefaultCapacity, true));
    StationOptions options;
    options.clock = clock;
    options.connector = connector;
    station = std::make_unique<Station>(config, std::move(outputs), options);
    station->poll();
  }
  void ft8(std::size_t receiver, std::string text, float snr) {
    connector->all().at(receiver)->on_decode({"120000", std::move(text), "20m", "FT8", 14074.0, 43'200'000, snr, 0.1f, 1000.0f});
  }
  void aprs(std::size_t receiver, std::string path) {
    connector->all().at(receiver)->on_event("rx:aprs", {{"src", "N0CALL-9"}, {"dst", "APRS"}, {"path", {path}},
                                                        {"info", "!4903.50N/07201.75W-"}});
  }
  void wait(double seconds) {
    for (double t = 0; t < seconds; t += 0.5) {
      clock->advance_seconds(0.5);
      station->poll();
    }
    station->drain_outputs();
  }
};

TEST(Merging, CopiesOfOneSignalBecomeOneSpotHeardByBoth) {
  TwoReceivers run;
  ASSERT_EQ(run.connector->all().size(), 2u);
  run.ft8(0, "CQ K1ABC FN42", -15.0f);
  run.ft8(0, "K1ABC W9XYZ EN37", -3.0f);
  run.wait(2.0);
  run.ft8(1, "CQ K1ABC FN42", -9.0f);  // heard better by b, a little later
  run.aprs(0, "WIDE1-1");
  run.aprs(1, "WIDE1-1");
  run.wait(1.0);
  EXPECT_TRUE(run.merged->of(Kind::decode).empty());  // held for the copies of the others
  run.wait(SpotMerger::kHold.count());

  const auto spots = run.merged->of(Kind::decode);
  ASSERT_EQ(spots.size(), 2u);
  const auto cq = *std::ranges::find(spots, "CQ K1ABC FN42", &Record::text);
  EXPECT_EQ(cq.receiver, "b");
  EXPECT_EQ(cq.snr, -9.0f);
  EXPECT_EQ(cq.heard_by, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(std::ranges::find(spots, "K1ABC W9XYZ EN37", &Record::text)->heard_by, (std::vector<std::string>{"a"}));
  EXPECT_EQ(run.merged->of(Kind::packet).size(), 1u);
  EXPECT_EQ(run.raw->of(Kind::decode).size(), 3u);
  EXPECT_EQ(run.raw->of(Kind::packet).size(), 2u);

  // A late copy of a spot that has left, and the same packet through a digipeater within 30 s,
  // make no new spot; the raw output still gets them. The next slot's message is a new spot.
  run.ft8(0, "CQ K1ABC FN42", -1.0f);
  run.aprs(1, "WIDE1-1*");
  run.connector->all()[0]->on_decode({"120015", "CQ K1ABC FN42", "20m", "FT8", 14074.0, 43'215'000, -10.0f, 0.1f, 1000.0f});
  run.wait(SpotMerger::kHold.count() + 1.0);
  EXPECT_EQ(run.merged->of(Kind::decode).size(), 3u);
  EXPECT_EQ(run.merged->of(Kind::packet).size(), 1u);
  EXPECT_EQ(run.raw->of(Kind::decode).size(), 5u);
  EXPECT_EQ(run.raw->of(Kind::packet).size(), 3u);
  // 30 s on, the packet is news again.
  run.wait(30.0);
  run.aprs(0, "WIDE1-1");
  run.wait(SpotMerger::kHold.count() + 1.0);
  EXPECT_EQ(run.merged->of(Kind::packet).size(), 2u);
}

TEST(Merging, StoppingTheStationSendsOnWhatIsHeld) {
  TwoReceivers run;
  run.ft8(0, "CQ K1ABC FN42", -15.0f);
  run.station->stop();
  run.station->drain_outputs();
  EXPECT_EQ(run.merged->of(Kind::decode).size(), 1u);
}

}  // namespace
}  // namespace corvid::station
