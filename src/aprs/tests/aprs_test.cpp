#include "corvid/aprs/aprs.hpp"
#include "corvid/aprs/packet.hpp"
#include "corvid/testing/aprs.hpp"
#include "corvid/testing/decoder_rates.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvid::aprs {
namespace {

namespace ts = corvid::testing;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::expected<rxbench::WavAudio, std::string> load_wav(const std::string& path) {
  const auto file = rxbench::read_file(path);
  if (!file) return std::unexpected(path + ": " + file.error());
  return rxbench::read_wav(*file);
}

AprsPacket parse_line(std::string_view monitor_line) {
  const auto frame = ts::ax25_ui_frame(monitor_line);
  auto p = parse_ax25(frame);
  EXPECT_TRUE(p.has_value()) << monitor_line;
  return p.value_or(AprsPacket{});
}

// ---------------------------------------------------------------------------------------------
// Frame and address field

TEST(Ax25, AddressFieldAndPath) {
  const auto p = parse_line("N0CALL-9>APRS-15,WIDE1-1*,RELAY,WIDE2-2:>hi");
  EXPECT_EQ(p.src, "N0CALL-9");
  EXPECT_EQ(p.dst, "APRS-15");
  EXPECT_EQ(p.path, (std::vector<std::string>{"WIDE1-1*", "RELAY", "WIDE2-2"}));
  EXPECT_EQ(p.kind, "status");
  EXPECT_EQ(p.comment, "hi");

  const uint8_t addr[7] = {'A' << 1, 'B' << 1, ' ' << 1, ' ' << 1, ' ' << 1, ' ' << 1, 0x60};
  EXPECT_EQ(ax25_addr(std::span<const uint8_t, 7>(addr)), "AB");
}

TEST(Ax25, RejectsWhatIsNoAprsUiFrame) {
  const auto good = ts::ax25_ui_frame("N0CALL>APRS:>status");
  ASSERT_TRUE(parse_ax25(good));

  auto bad_control = good;
  bad_control[14] = 0x02;  // an I frame's low bits
  EXPECT_FALSE(parse_ax25(bad_control));
  auto bad_pid = good;
  bad_pid[15] = 0xCF;
  EXPECT_FALSE(parse_ax25(bad_pid));

  EXPECT_FALSE(parse_ax25(std::span(good).first(15)));  // shorter than 16 bytes

  // The address field never ends: the frame runs out inside a digipeater address.
  auto truncated = ts::ax25_ui_frame("N0CALL>APRS,WIDE1-1:");
  truncated[13] &= 0xFE;
  truncated[20] &= 0xFE;
  EXPECT_FALSE(parse_ax25(truncated));
}

// TEST, XID and the connection frames share the UI frame's two low control bits.
TEST(Ax25, OnlyUiFramesAreAprs) {
  const std::pair<uint8_t, bool> cases[] = {{0x03, true},  {0x13, true},  {0xE3, false}, {0xF3, false},
                                            {0xAF, false}, {0xBF, false}, {0x2F, false}, {0x43, false}};
  for (const auto& [control, aprs] : cases) {
    auto frame = ts::ax25_ui_frame("N0CALL>APRS:>status");
    frame[14] = control;
    EXPECT_EQ(parse_ax25(frame).has_value(), aprs) << int(control);
  }
}

TEST(Ax25, AtMostEightDigipeaters) {
  std::vector<std::string> path;
  for (int i = 1; i <= 8; ++i) path.push_back("D" + std::to_string(i));
  const auto eight = parse_ax25(ts::ax25_ui_frame("N0CALL", "APRS", path, ">x"));
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->path.size(), 8u);
  path.push_back("D9");
  EXPECT_FALSE(parse_ax25(ts::ax25_ui_frame("N0CALL", "APRS", path, ">x")));
}

TEST(Ax25, EmptyInformationFieldAndUnprintableBytes) {
  const auto empty = parse_line("N0CALL>APRS:");
  EXPECT_EQ(empty.kind, "other");
  EXPECT_EQ(empty.comment, "");
  EXPECT_EQ(empty.info, "");

  auto frame = ts::ax25_ui_frame("N0CALL>APRS:");
  for (uint8_t b : {uint8_t('x'), uint8_t(0x00), uint8_t(0x1C), uint8_t(0x0D), uint8_t(0xE9)}) frame.push_back(b);
  const auto p = parse_ax25(frame);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->info, "x \x1C  ");
  EXPECT_EQ(p->kind, "other");
  // The comment keeps every byte as one character: 0xE9 is U+00E9.
  EXPECT_EQ(p->comment, std::string("x\0\x1C\r\xC3\xA9", 6));
  // The frame keeps them as they came, through JSON and back.
  EXPECT_EQ(p->frame, frame);
  EXPECT_EQ(packet_from_json(to_json(*p))->frame, frame);
}

// ---------------------------------------------------------------------------------------------
// Positions

TEST(Position, UncompressedWithComment) {
  const auto p = parse_line("N0CALL>APRS:!4903.50N/07201.75W-Test 001234");
  EXPECT_EQ(p.kind, "position");
  EXPECT_NEAR(*p.lat, 49.0583333, 1e-6);
  EXPECT_NEAR(*p.lon, -72.0291667, 1e-6);
  EXPECT_EQ(p.symbol, "/-");
  EXPECT_EQ(p.comment, "Test 001234");
  EXPECT_FALSE(p.course);
  EXPECT_FALSE(p.altitude_m);
  EXPECT_EQ(p.info, "!4903.50N/07201.75W-Test 001234");
}

TEST(Position, DataTypesAndExtensions) {
  struct Case {
    const char* info;
    std::optional<double> lat, lon;
    std::optional<std::string> symbol;
    std::optional<uint16_t> course;
    std::optional<float> speed_kmh;
    std::string comment;
  };
  const Case cases[] = {
      // Timestamped forms skip the 7-character time.
      {"@092345z4903.50S\\07201.75E>088/036comment", -49.0583333, 72.0291667, "\\>", 88,
       36 * 1.852f, "comment"},
      {"/092345h4903.50N/07201.75W-", 49.0583333, -72.0291667, "/-", {}, {}, ""},
      {"/0923", {}, {}, {}, {}, {}, ""},
      // Two-digit course after "+"; a speed that does not read leaves the text in the comment.
      {"=4903.50N/07201.75W>+88/010x", 49.0583333, -72.0291667, "/>", 88, 10 * 1.852f, "x"},
      {"=4903.50N/07201.75W>088/0 1x", 49.0583333, -72.0291667, "/>", {}, {}, "088/0 1x"},
      // Position ambiguity: spaces read as zeros.
      {"!49  .  N/072  .  W-", 49.0, -72.0, "/-", {}, {}, ""},
      // Out of range or unreadable coordinates: no position, the symbol stays.
      {"!9103.50N/07201.75W-", {}, {}, "/-", {}, {}, ""},
      {"!4903.50N/18101.75W-", {}, {}, "/-", {}, {}, ""},
      {"!4903.50N/07201.75X-hem", {}, {}, "/-", {}, {}, "hem"},
      // Too short for any position: the body is the comment.
      {"!short", {}, {}, {}, {}, {}, "short"},
      {"!", {}, {}, {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    const auto p = parse_line(std::string("N0CALL>APRS:") + c.info);
    EXPECT_EQ(p.kind, "position");
    ASSERT_EQ(p.lat.has_value(), c.lat.has_value());
    ASSERT_EQ(p.lon.has_value(), c.lon.has_value());
    if (c.lat) { EXPECT_NEAR(*p.lat, *c.lat, 1e-6); }
    if (c.lon) { EXPECT_NEAR(*p.lon, *c.lon, 1e-6); }
    EXPECT_EQ(p.symbol, c.symbol);
    EXPECT_EQ(p.course, c.course);
    EXPECT_EQ(p.speed_kmh, c.speed_kmh);
    EXPECT_EQ(p.comment, c.comment);
  }
}

TEST(Position, Compressed) {
  // The protocol's reference example: 49.5 N, 72.75 W, course 88, 36.2 knots.
  const auto p = parse_line("N0CALL>APRS:!/5L!!<*e7>7P[");
  EXPECT_EQ(p.kind, "position");
  EXPECT_NEAR(*p.lat, 49.5, 1e-5);
  EXPECT_NEAR(*p.lon, -72.75, 1e-5);
  EXPECT_EQ(p.symbol, "/>");
  EXPECT_EQ(p.course, 88);
  EXPECT_NEAR(*p.speed_kmh, 67.10, 0.01);
  EXPECT_EQ(p.comment, "");

  // Space in the course byte: no course or speed; the rest is comment.
  const auto q = parse_line("N0CALL>APRS:=/5L!!<*e7>  [hello");
  EXPECT_FALSE(q.course);
  EXPECT_FALSE(q.speed_kmh);
  EXPECT_EQ(q.comment, "hello");
  // A GGA source (bits 3-4 of T are 2) carries altitude, not course and speed.
  const auto gga = parse_line("N0CALL>APRS:!/5L!!<*e7>7P1");
  EXPECT_FALSE(gga.course);
  // Control characters are no base-91 digits: no wrapped course, no negative speed.
  auto frame = ts::ax25_ui_frame("N0CALL>APRS:!/5L!!<*e7>\x10\x10[");
  const auto ctl = parse_ax25(frame);
  ASSERT_TRUE(ctl);
  EXPECT_FALSE(ctl->course);
  EXPECT_FALSE(ctl->speed_kmh);
}

TEST(Position, AltitudeSearch) {
  const auto p = parse_line("N0CALL>APRS:!4903.50N/07201.75W-Test /A=001234 x");
  EXPECT_NEAR(*p.altitude_m, 376.12, 0.01);
  EXPECT_EQ(p.comment, "Test /A=001234 x");
  EXPECT_NEAR(*parse_line("N0CALL>APRS:>/A=-00012").altitude_m, -12 * 0.3048f, 1e-4);
  EXPECT_FALSE(parse_line("N0CALL>APRS:>/A=12 456").altitude_m);
  EXPECT_FALSE(parse_line("N0CALL>APRS:>/A=").altitude_m);
}

TEST(Position, ParseLatLon) {
  EXPECT_NEAR(*parse_latlon("4903.50N", true), 49.058333, 1e-6);
  EXPECT_NEAR(*parse_latlon("07201.75W", false), -72.029167, 1e-6);
  EXPECT_NEAR(*parse_latlon("4903.50E", true), 49.058333, 1e-6);  // any of the four letters
  EXPECT_NEAR(*parse_latlon("4903.5 S", true), -49.058333, 1e-6);
  EXPECT_FALSE(parse_latlon("4903.50", true));
  EXPECT_FALSE(parse_latlon("4903.50Q", true));
  EXPECT_FALSE(parse_latlon("49x3.50N", true));
  EXPECT_FALSE(parse_latlon("9000.01N", true));
  EXPECT_FALSE(parse_latlon("18000.01E", false));
  EXPECT_NEAR(*parse_latlon("18000.00E", false), 180.0, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Mic-E (expected values checked against direwolf's decode_aprs)

TEST(MicE, Examples) {
  const auto p = parse_line("N0CALL>S32U6T,WIDE1-1:`(_fn\"Oj/]Comment text=");
  EXPECT_EQ(p.kind, "position");
  EXPECT_NEAR(*p.lat, 33 + 25.64 / 60, 1e-9);
  EXPECT_NEAR(*p.lon, -(12 + 7.74 / 60), 1e-9);
  EXPECT_EQ(p.speed_kmh, 20 * 1.852f);
  EXPECT_EQ(p.course, 251);
  EXPECT_EQ(p.symbol, "/j");
  EXPECT_EQ(p.comment, "Comment text");  // "]...=" marks a Kenwood radio, not text

  // South, east, longitude offset +100, SSID on the destination.
  const auto q = parse_line("N0CALL>3558U0-2:'(_flNv>/`Hello world ~");
  EXPECT_NEAR(*q.lat, -(35 + 58.5 / 60), 1e-9);
  EXPECT_NEAR(*q.lon, 112 + 7.74 / 60, 1e-9);
  EXPECT_EQ(q.speed_kmh, 5 * 1.852f);
  EXPECT_EQ(q.course, 90);
  EXPECT_EQ(q.symbol, "/>");
  EXPECT_EQ(q.comment, "Hello world");

  // The 0x1C identifier, a destination with ambiguity letters, no comment.
  auto frame = ts::ax25_ui_frame("N0CALL>S3ZUZZ:x(_flNv>/");
  frame[16] = 0x1C;
  const auto r = parse_ax25(frame);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "position");
  EXPECT_NEAR(*r->lat, 33 + 5.0 / 60, 1e-9);
  EXPECT_NEAR(*r->lon, -(112 + 7.74 / 60), 1e-9);
  EXPECT_EQ(r->comment, "");
}

// Forms of the protocol reference that stations send every day.
TEST(Formats, WeatherWithoutWindMicEAltitudeAndCompressedExtensions) {
  struct Case {
    std::string line;
    std::string kind;
    std::string comment;
    std::optional<float> altitude_m;
    std::optional<float> temp_c;
    std::optional<uint16_t> course;
  };
  const Case cases[] = {
      // No wind sensor: "..." in place of direction and speed, the other fields still count.
      {"KB1ABC>APRS:=4903.50N/07201.75W_.../...g...t045h..b.....", "weather", ".../...g...t045h..b.....",
       {}, (45.0f - 32.0f) * 5.0f / 9.0f, {}},
      {"KB1ABC>APRS:!4903.50N/07201.75W_.../...t050h80b10132", "weather", ".../...t050h80b10132", {},
       10.0f, {}},
      {"KB1ABC>APRS:_10090556c...s...g...t045", "weather", "10090556c...s...g...t045", {},
       (45.0f - 32.0f) * 5.0f / 9.0f, {}},
      // Mic-E altitude "xxx}" (61 m) after a Kenwood marker, and other makers' suffixes.
      {"N0CALL>S32U6T:`(_fn\"Oj/]\"4T}Comment=", "position", "Comment", 61.0f, {}, 251},
      {"N0CALL>S32U6T:`(_fn\"Oj/\"4T}Hello_%", "position", "Hello", 61.0f, {}, 251},
      {"N0CALL>S32U6T:`(_fn\"Oj/`Hello|3", "position", "Hello", {}, {}, 251},
      {"N0CALL>S32U6T:`(_fn\"Oj/>Hello^", "position", "Hello", {}, {}, 251},
      // Compressed: "{" is a radio range, not a course; a GGA fix makes cs an altitude (10004 ft).
      {"N0CALL>APRS:=/5L!!<*e7>{?!", "position", "", {}, {}, {}},
      {"N0CALL>APRS:!/5L!!<*e7OS]S", "position", "", 10004.0f * 0.3048f, {}, {}},
      {"N0CALL>APRS:!/5L!!<*e7>7P[", "position", "", {}, {}, 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto p = parse_line(c.line);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.comment, c.comment);
    EXPECT_EQ(p.course, c.course);
    EXPECT_EQ(p.altitude_m.has_value(), c.altitude_m.has_value());
    if (p.altitude_m && c.altitude_m) {
      EXPECT_NEAR(*p.altitude_m, *c.altitude_m, 1.0f);
    }
    EXPECT_EQ(p.speed_kmh.has_value(), c.course.has_value());
    ASSERT_EQ(p.weather.has_value(), c.temp_c.has_value());
    if (p.weather) {
      EXPECT_NEAR(*p.weather->temp_c, *c.temp_c, 1e-4f);
      EXPECT_FALSE(p.weather->wind_dir);
      EXPECT_FALSE(p.weather->wind_kmh);
    }
  }
}

TEST(MicE, UndecodableLeavesOnlyTheKind) {
  for (const char* line : {"N0CALL>S3#U6T:`(_fn\"Oj/", "N0CALL>S32U6:`(_fn\"Oj/x", "N0CALL>S32U6T:`(_fn\"Oj"}) {
    SCOPED_TRACE(line);
    const auto p = parse_line(line);
    EXPECT_EQ(p.kind, "position");
    EXPECT_FALSE(p.lat);
    EXPECT_FALSE(p.symbol);
    EXPECT_EQ(p.comment, "");
  }
}

// ---------------------------------------------------------------------------------------------
// Other data types

TEST(Info, ObjectsItemsMessagesStatusTelemetry) {
  const auto obj = parse_line("W1AW>APRS:;LEADER   *092345z4903.50N/07201.75W>088/036");
  EXPECT_EQ(obj.kind, "object");
  EXPECT_EQ(obj.target, "LEADER");
  EXPECT_NEAR(*obj.lat, 49.0583333, 1e-6);
  EXPECT_EQ(obj.course, 88);
  EXPECT_EQ(parse_line("W1AW>APRS:;LEADER   *0923").target, std::nullopt);

  const auto item = parse_line("W1AW>APRS:)AID #2!4903.50N/07201.75WA");
  EXPECT_EQ(item.kind, "item");
  EXPECT_EQ(item.target, "AID #2");
  EXPECT_EQ(item.symbol, "/A");
  const auto killed = parse_line("W1AW>APRS:) spaced _4903.50N/07201.75WA");
  EXPECT_EQ(killed.target, " spaced ");
  EXPECT_FALSE(parse_line("W1AW>APRS:)NOEND").target);

  const auto msg = parse_line("W1AW>APRS::BLN1     :Net tonight");
  EXPECT_EQ(msg.kind, "message");
  EXPECT_EQ(msg.target, "BLN1");
  EXPECT_EQ(msg.comment, "Net tonight");
  const auto odd = parse_line("W1AW>APRS::short");
  EXPECT_FALSE(odd.target);
  EXPECT_EQ(odd.comment, "short");
  EXPECT_EQ(parse_line("W1AW>APRS::").comment, "");

  const auto status = parse_line("W1AW>APRS:>On the air");
  EXPECT_EQ(status.kind, "status");
  EXPECT_EQ(status.comment, "On the air");

  const auto tlm = parse_line("W1AW>APRS:T#005,199,000,255,073,123,01101001");
  EXPECT_EQ(tlm.kind, "telemetry");
  EXPECT_EQ(tlm.comment, "");

  const auto other = parse_line("W1AW>APRS:<IGATE,MSG_CNT=1");
  EXPECT_EQ(other.kind, "other");
  EXPECT_EQ(other.comment, "<IGATE,MSG_CNT=1");
}

TEST(Info, RelayedPackets) {
  const auto p = parse_line("IGATE>APRS:}N0CALL-3>APRS, TCPIP,,IGATE*:!4903.50N/07201.75W-Inner /A=000100");
  EXPECT_EQ(p.src, "N0CALL-3");
  EXPECT_EQ(p.dst, "APRS");
  EXPECT_EQ(p.path, (std::vector<std::string>{" TCPIP", "", "IGATE*"}));
  EXPECT_EQ(p.kind, "position");
  EXPECT_EQ(p.comment, "Inner /A=000100");
  EXPECT_NEAR(*p.altitude_m, 30.48f, 1e-4);
  EXPECT_EQ(p.info, "}N0CALL-3>APRS, TCPIP,,IGATE*:!4903.50N/07201.75W-Inner /A=000100");

  // Nested relays unwrap in turn.
  const auto nested = parse_line("A>B:}C>D:}E>F,G:>deep");
  EXPECT_EQ(nested.src, "E");
  EXPECT_EQ(nested.path, (std::vector<std::string>{"G"}));
  EXPECT_EQ(nested.kind, "status");

  // Broken headers: the whole field is the comment of an "other" packet.
  for (const char* line : {"A>B:}no colon", "A>B:}nogt:>x", "A>B:}C>D,E:"}) {
    SCOPED_TRACE(line);
    const auto q = parse_line(line);
    EXPECT_EQ(q.kind, "other");
    EXPECT_EQ(q.comment, std::string_view(line).substr(4));
  }
  EXPECT_EQ(parse_line("A>B:}C>D,E:").src, "C");
}

TEST(Weather, StationAndPositionless) {
  const auto p = parse_line(
      "KB1ABC>APRS:=4903.50N/07201.75W_220/004g005t077r000p000P000h50b09900wRSW");
  EXPECT_EQ(p.kind, "weather");
  EXPECT_FALSE(p.course);
  EXPECT_FALSE(p.speed_kmh);
  ASSERT_TRUE(p.weather);
  const Weather& w = *p.weather;
  EXPECT_EQ(w.wind_dir, 220);
  EXPECT_NEAR(*w.wind_kmh, 6.436, 1e-3);
  EXPECT_NEAR(*w.gust_kmh, 8.045, 1e-3);
  EXPECT_FLOAT_EQ(*w.temp_c, 25.0f);
  EXPECT_EQ(w.rain_1h_mm, 0.0f);
  EXPECT_EQ(w.rain_24h_mm, 0.0f);
  EXPECT_EQ(w.humidity, 50);
  EXPECT_FLOAT_EQ(*w.pressure_hpa, 990.0f);
  EXPECT_EQ(p.comment, "g005t077r000p000P000h50b09900wRSW");

  // A weather symbol without wind and without temperature, pressure or humidity stays a position.
  const auto bare = parse_line("N0CALL>APRS:!4903.50N/07201.75W_just a comment");
  EXPECT_EQ(bare.kind, "position");
  EXPECT_FALSE(bare.weather);
  const auto temp_only = parse_line("N0CALL>APRS:!4903.50N/07201.75W_t050");
  EXPECT_EQ(temp_only.kind, "weather");
  EXPECT_FALSE(temp_only.weather->wind_dir);

  // Positionless report with its time stamp.
  const auto pl = parse_line("N0CALL>APRS:_10090556c220s004g005t077r001p002P003h00b10132wRSW");
  EXPECT_EQ(pl.kind, "weather");
  ASSERT_TRUE(pl.weather);
  EXPECT_EQ(pl.weather->wind_dir, 220);
  EXPECT_NEAR(*pl.weather->wind_kmh, 4 * 1.609, 1e-4);
  EXPECT_EQ(pl.weather->humidity, 100);
  EXPECT_NEAR(*pl.weather->pressure_hpa, 1013.2, 1e-3);
  EXPECT_NEAR(*pl.weather->rain_24h_mm, 0.508, 1e-5);
  EXPECT_EQ(pl.comment, "10090556c220s004g005t077r001p002P003h00b10132wRSW");
  const auto none = parse_line("N0CALL>APRS:_nothing");
  EXPECT_EQ(none.kind, "weather");
  EXPECT_FALSE(none.weather);
}

TEST(Weather, ParseWeatherFields) {
  EXPECT_FALSE(parse_weather(""));
  EXPECT_FALSE(parse_weather("xyz"));
  EXPECT_FALSE(parse_weather("b00000"));  // a zero pressure is no reading
  EXPECT_FALSE(parse_weather("t..."));
  const auto a = parse_weather("+20/ 5 t-05c999h1");
  // "+20" is a two-digit direction but " 5 " does not read, so the scan starts at "+".
  EXPECT_FALSE(a);
  const auto b = parse_weather("c...s 5 t-05h99b1");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->wind_dir);
  EXPECT_NEAR(*b->wind_kmh, 5 * 1.609, 1e-4);
  EXPECT_NEAR(*b->temp_c, -37.0f * 5 / 9, 1e-4);
  EXPECT_EQ(b->humidity, 99);
  EXPECT_FALSE(b->pressure_hpa);  // "b1" runs past the end
  const auto c = parse_weather("c-10t050t060Lxyz");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wind_dir, 0);
  EXPECT_NEAR(*c->temp_c, (60.0f - 32) * 5 / 9, 1e-4);  // a later field overwrites
}

TEST(Json, EveryKeySortedAbsentAsNull) {
  const auto p = parse_line("N0CALL>APRS,WIDE1-1*:>x");
  const std::string text = util::to_text(to_json(p));
  // The frame as heard: APRS, N0CALL, WIDE1-1 repeated and last, UI, no layer 3, ">x".
  EXPECT_EQ(text,
            R"({"altitude_m":null,"comment":"x","course":null,"dst":"APRS",)"
            R"("frame":"82a0a4a64040609c608682989860ae92888a6240e303f03e78","info":">x","kind":"status",)"
            R"("lat":null,"lon":null,"path":["WIDE1-1*"],"speed_kmh":null,"src":"N0CALL","symbol":null,)"
            R"("target":null,"weather":null})");
  const auto wx = parse_line("KB1ABC>APRS:=4903.50N/07201.75W_220/004g005t077h50");
  const std::string wtext = util::to_text(to_json(wx)["weather"]);
  EXPECT_EQ(wtext,
            R"({"gust_kmh":8.045,"humidity":50,"pressure_hpa":null,"rain_1h_mm":null,"rain_24h_mm":null,)"
            R"("temp_c":25.0,"wind_dir":220,"wind_kmh":6.436})");
  EXPECT_EQ(util::to_text(to_json(parse_line("A>B:!/5L!!<*e7>7P["))["speed_kmh"]), "67.101685");
}

TEST(Json, PacketsReadBackFromTheirJson) {
  for (const char* line : {"N0CALL-9>APRS,WIDE1-1,WIDE2-1:!4903.50N/07201.75W-Test 001234",
                           "KB1ABC>APRS:=4903.50N/07201.75W_220/004g005t077r000p000P000h50b09900wRSW",
                           "N0CALL>S32U6T,WIDE1-1:`(_fn\"Oj/]Comment text=",
                           "W1AW>APRS:;LEADER   *092345z4903.50N/07201.75W>088/036",
                           "A>B:!/5L!!<*e7>7P[", "N0CALL>APRS,WIDE1-1*:>x"}) {
    const auto p = parse_line(line);
    EXPECT_EQ(packet_from_json(to_json(p)), p) << line;
  }
  EXPECT_FALSE(packet_from_json(util::Json("N0CALL")).has_value());
  // Members of the wrong type are left out rather than thrown at the reader.
  const auto odd = packet_from_json(util::Json{{"src", 7}, {"path", util::Json::array({"A", 1})}, {"lat", "north"},
                                               {"course", -5}, {"weather", {{"humidity", 300}}}});
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->src, "");
  EXPECT_EQ(odd->kind, "other");
  EXPECT_EQ(odd->path, std::vector<std::string>{"A"});
  EXPECT_FALSE(odd->lat.has_value());
  EXPECT_FALSE(odd->course.has_value());
  ASSERT_TRUE(odd->weather.has_value());
  EXPECT_FALSE(odd->weather->humidity.has_value());
}

// ---------------------------------------------------------------------------------------------
// Demodulator

struct Sent {
  std::vector<float> audio;
  std::vector<std::string> lines;
};

const std::vector<std::string> kLines = {
    "N0CALL-9>APRS,WIDE1-1,WIDE2-1:!4903.50N/07201.75W-Test 001234",
    "KB1ABC>APRS,WIDE2-2*:=4903.50N/07201.75W_220/004g005t077r000p000P000h50b09900wRSW",
    "N0CALL>S32U6T,WIDE1-1:`(_fn\"Oj/]Comment text=",
    "W1AW>APRS::BLN1     :Net tonight",
    "W1AW-1>APRS:>Stuffing test \x7E\x7E\xFF\xFF\x3F\x1F",
};

std::vector<std::string> srcs(const std::vector<AprsPacket>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) out.push_back(p.src + ">" + p.info);
  return out;
}

std::vector<std::string> expected_srcs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    const auto p = parse_ax25(ts::ax25_ui_frame(l));
    out.push_back(p->src + ">" + p->info);
  }
  return out;
}

std::vector<AprsPacket> decode(std::span<const float> audio, uint32_t rate, std::size_t chunk = 1024) {
  Aprs a(rate);
  std::vector<AprsPacket> out;
  for (std::size_t i = 0; i < audio.size(); i += chunk) {
    auto got = a.push(audio.subspan(i, std::min(chunk, audio.size() - i)));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(Demod, Crc16X25CheckValue) {
  EXPECT_EQ(crc16_x25(bytes("123456789")), 0x906E);
  EXPECT_EQ(crc16_x25({}), 0x0000);
}

TEST(Demod, RatesDecode) {
  for (uint32_t rate : {6000u, 7200u, 8000u, 11025u, 12000u, 22050u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    ts::AfskParams params;
    params.rate = rate;
    const auto audio = ts::aprs_audio(kLines, params, 0.2, std::numeric_limits<double>::infinity(), 1);
    EXPECT_EQ(srcs(decode(audio, rate)), expected_srcs(kLines));
    if (rate == 8000) {
      // Rates where the space tone does not fit (0 among them) fall back to 8000 Hz.
      EXPECT_EQ(srcs(decode(audio, 0)), expected_srcs(kLines));
      EXPECT_EQ(srcs(decode(audio, 4000)), expected_srcs(kLines));
    }
  }
}

TEST(Demod, ChunkingDoesNotChangeThePackets) {
  ts::AfskParams params;
  const auto audio = ts::aprs_audio(kLines, params, 0.15, 12.0, 7);
  const auto whole = decode(audio, 12000, audio.size());
  EXPECT_EQ(srcs(whole), expected_srcs(kLines));
  for (std::size_t chunk : {1u, 1024u, 4096u, 333u}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decode(audio, 12000, chunk), whole);
  }
  Aprs a(12000);
  EXPECT_TRUE(a.push({}).empty());
}

// gen_packets' recordings, clean and under rising noise, cut into blocks of every size.
TEST(Demod, IndependentRecordingsDecodeAlikeInAnyChunks) {
  for (const char* name : {"gen_packets_12000.wav", "gen_packets_44100.wav", "gen_packets_noise_11025.wav"}) {
    SCOPED_TRACE(name);
    const auto wav = load_wav(CORVID_FIXTURES_DIR "/aprs/" + std::string(name));
    ASSERT_TRUE(wav) << wav.error();
    const auto first = decode(wav->samples, wav->rate, 1);
    EXPECT_GE(first.size(), 5u);
    for (std::size_t chunk : {7u, 512u, 1024u, 4096u}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(decode(wav->samples, wav->rate, chunk), first);
    }
  }
}

// Packets are decoded at every usable rate. Other rates are refused by create(); a decoder built
// for one anyway stays cheap: below 4800 Hz it works as at 8000 Hz, and above the usable rates it
// decodes nothing (at 2^32 - 1 Hz its correlator used to span millions of samples).
TEST(Demod, SampleRates) {
  for (const auto& [rate, usable] : ts::kDecoderRates) {
    SCOPED_TRACE(rate);
    auto created = Aprs::create(rate);
    ASSERT_EQ(created.has_value(), usable);
    if (!usable) {
      EXPECT_EQ(created.error(),
                "APRS decoding needs a sample rate from 4800 to 192000 Hz, not " + std::to_string(rate) + " Hz");
      ts::AfskParams params;
      params.rate = 8000;
      const auto audio = ts::aprs_audio(kLines, params, 0.2, std::numeric_limits<double>::infinity(), 1);
      Aprs a(rate);
      EXPECT_EQ(a.push(audio).size(), rate < 8000 ? kLines.size() : 0u);
      continue;
    }
    ts::AfskParams params;
    params.rate = rate;
    const auto audio = ts::aprs_audio(kLines, params, 0.2, std::numeric_limits<double>::infinity(), 1);
    std::vector<AprsPacket> got;
    for (std::size_t i = 0; i < audio.size(); i += 1024) {
      auto packets = created->push(std::span(audio).subspan(i, std::min<std::size_t>(1024, audio.size() - i)));
      got.insert(got.end(), packets.begin(), packets.end());
    }
    EXPECT_EQ(srcs(got), expected_srcs(kLines));
  }
}

TEST(Demod, LevelTiltAndNoise) {
  struct Case {
    double tilt_db, snr_db, amplitude;
  };
  for (const Case c : {Case{6.0, 15.0, 0.5}, Case{-6.0, 15.0, 0.5}, Case{0.0, 10.0, 0.01},
                       Case{0.0, 10.0, 3000.0}}) {
    SCOPED_TRACE(::testing::Message() << "tilt " << c.tilt_db << " snr " << c.snr_db << " amp " << c.amplitude);
    ts::AfskParams params;
    params.tilt_db = c.tilt_db;
    params.amplitude = c.amplitude;
    const auto audio = ts::aprs_audio(kLines, params, 0.2, c.snr_db, 3);
    EXPECT_EQ(srcs(decode(audio, 12000)), expected_srcs(kLines));
  }
}

TEST(Demod, StrongTiltUnderNoise) {
  // One tone 10-12 dB below the other and some noise: the tone-energy difference alone keeps
  // only a few of these; levelling each tone by its own envelope keeps about half or more.
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i)
    lines.push_back("N0CALL-" + std::to_string(i % 16) + ">APRS,WIDE1-1:!4903.50N/07201.75W-Packet " +
                    std::to_string(1000 + i) + " test");
  for (const double tilt : {-10.0, 12.0}) {
    SCOPED_TRACE(tilt);
    ts::AfskParams params;
    params.tilt_db = tilt;
    const auto audio = ts::aprs_audio(lines, params, 0.2, 14.0, 5);
    EXPECT_GE(decode(audio, 12000).size(), 8u);
  }
}

TEST(Demod, NonFiniteSamplesDoNotSilenceTheDecoder) {
  ts::AfskModulator m({});
  m.frame(ts::ax25_ui_frame("A>B:>before"));
  auto audio = m.samples();
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f})
    audio.insert(audio.end(), 50, bad);
  ts::AfskModulator after({});
  after.silence(0.05);
  after.frame(ts::ax25_ui_frame("A>B:>after"));
  after.silence(0.05);
  audio.insert(audio.end(), after.samples().begin(), after.samples().end());
  const auto got = decode(audio, 12000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].comment, "after");
}

TEST(Demod, DuplicatesAndDigipeatedCopies) {
  ts::AfskModulator m({});
  const auto original = ts::ax25_ui_frame("N0CALL>APRS,WIDE1-1:>dup");
  const auto repeated = ts::ax25_ui_frame("N0CALL>APRS,WIDE1-1*:>dup");
  const auto short_frame = std::vector<uint8_t>(original.begin(), original.begin() + 15);
  m.frame(original);
  m.frame(original);   // heard twice: one packet
  m.frame(repeated);   // the digipeater's copy differs in the H bit
  m.frame(short_frame);  // 17 bytes with FCS: passes the check, parses to nothing
  m.frame(repeated);   // no longer the same as the last good frame
  m.silence(0.1);
  const auto got = decode(m.samples(), 12000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, (std::vector<std::string>{"WIDE1-1"}));
  EXPECT_EQ(got[1].path, (std::vector<std::string>{"WIDE1-1*"}));
  EXPECT_EQ(got[2].path, (std::vector<std::string>{"WIDE1-1*"}));
}

TEST(Demod, FramesBetweenSingleFlags) {
  // One flag closes a frame and opens the next.
  std::vector<uint8_t> bits = ts::hdlc_bits(ts::append_fcs(ts::ax25_ui_frame("A>B:>one")), 20, 1);
  const auto second = ts::hdlc_bits(ts::append_fcs(ts::ax25_ui_frame("C>D:>two")), 0, 2);
  bits.insert(bits.end(), second.begin(), second.end());
  bool level = true;
  ts::AfskModulator m({});
  m.levels(ts::nrzi(bits, level));
  m.silence(0.05);
  const auto got = decode(m.samples(), 12000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].comment, "one");
  EXPECT_EQ(got[1].comment, "two");
}

TEST(Demod, AbortAndOverlongFrames) {
  const auto good = ts::append_fcs(ts::ax25_ui_frame("N0CALL>APRS:>after"));
  auto aborted = ts::hdlc_bits(ts::append_fcs(ts::ax25_ui_frame("N0CALL>APRS:>aborted")), 20, 0);
  // Seven ones in the middle of the frame, then the rest of it and its closing flag.
  aborted.insert(aborted.begin() + 20 * 8 + 60, 7, 1);
  aborted.insert(aborted.end(), {0, 1, 1, 1, 1, 1, 1, 0});

  std::vector<std::string> paths;
  const std::string base = "N0CALL>APRS:>";
  // 16 header bytes + info + 2 FCS bytes: 400 is the most a frame may hold.
  const auto fits = ts::ax25_ui_frame(base + std::string(381, 'x'));
  const auto too_long = ts::ax25_ui_frame(base + std::string(382, 'y'));
  ASSERT_EQ(fits.size() + 2, 400u);

  bool level = true;
  ts::AfskModulator m({});
  m.levels(ts::nrzi(aborted, level));
  m.frame(too_long);
  m.frame(std::span(good).first(good.size() - 2));
  m.frame(fits);
  m.silence(0.05);
  const auto got = decode(m.samples(), 12000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].comment, "after");
  EXPECT_EQ(got[1].comment, std::string(381, 'x'));
}

TEST(Demod, IndependentGeneratorRecordings) {
  const std::string dir = CORVID_FIXTURES_DIR "/aprs/";
  for (const char* name : {"gen_packets_12000.wav", "gen_packets_44100.wav"}) {
    SCOPED_TRACE(name);
    const auto wav = load_wav(dir + name);
    ASSERT_TRUE(wav) << wav.error();
    const auto got = decode(wav->samples, wav->rate);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].src, "N0CALL-9");
    EXPECT_EQ(got[0].path, (std::vector<std::string>{"WIDE1-1", "WIDE2-1"}));
    EXPECT_EQ(got[0].comment, "Test 001234");
    EXPECT_EQ(got[1].kind, "weather");
    EXPECT_EQ(got[1].path, (std::vector<std::string>{"WIDE2-2*"}));
    EXPECT_EQ(got[2].course, 251);
    EXPECT_EQ(got[3].target, "LEADER");
    EXPECT_EQ(got[4].comment, "Net tonight");
  }
  // Twenty frames under rising noise: direwolf's atest gets 5 of them, multimon-ng 6, we get 7.
  const auto noisy = load_wav(dir + "gen_packets_noise_11025.wav");
  ASSERT_TRUE(noisy) << noisy.error();
  const auto got = decode(noisy->samples, noisy->rate);
  EXPECT_GE(got.size(), 6u);
  for (const auto& p : got) EXPECT_EQ(p.src, "WB2OSZ-15");
}

}  // namespace
}  // namespace corvid::aprs
