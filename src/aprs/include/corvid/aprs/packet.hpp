#pragma once
// AX.25 UI frames and the APRS information-field formats. Parsing never fails loudly: a frame
// that is not an APRS UI frame yields nothing, and whatever cannot be read inside an accepted
// frame stays absent (or is left in the comment).
//
// Every string of a packet is UTF-8. The information field is read as one character per byte
// (bytes 0x80-0xFF stand for U+0080-U+00FF), so offsets and widths count bytes of the frame.
#include "corvid/util/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::aprs {

struct Weather {
  std::optional<float> temp_c;
  std::optional<uint16_t> wind_dir;
  std::optional<float> wind_kmh;  // sustained wind
  std::optional<float> gust_kmh;
  std::optional<uint8_t> humidity;  // percent
  std::optional<float> pressure_hpa;
  std::optional<float> rain_1h_mm;
  std::optional<float> rain_24h_mm;

  bool operator==(const Weather&) const = default;
};

struct AprsPacket {
  std::string src;                // call sign, "-SSID" appended when the SSID is not 0
  std::string dst;
  std::vector<std::string> path;  // digipeaters in frame order, "*" when already repeated
  std::string kind = "other";     // position, object, item, message, status, telemetry, weather, other
  std::optional<double> lat;      // degrees, north positive
  std::optional<double> lon;      // degrees, east positive
  std::optional<std::string> symbol;  // table identifier, then symbol code
  std::optional<uint16_t> course;     // degrees
  std::optional<float> speed_kmh;
  std::optional<float> altitude_m;
  std::string comment;
  std::optional<Weather> weather;
  std::optional<std::string> target;  // object or item name, or message addressee
  std::string info;                   // the whole information field, printable
  // The AX.25 frame as heard, without its FCS: what a TNC hands on, non-printable bytes and all.
  std::vector<uint8_t> frame;

  bool operator==(const AprsPacket&) const = default;
};

// One AX.25 frame after HDLC unstuffing, without its FCS. Nothing unless it is a UI frame without
// layer-3 protocol (control low bits 11, PID 0xF0) with at most 8 digipeaters.
std::optional<AprsPacket> parse_ax25(std::span<const uint8_t> frame);

// The call sign of one 7-byte address: "CALL" or "CALL-SSID".
std::string ax25_addr(std::span<const uint8_t, 7> address);

// Reads an information field into `packet` (kind, position, comment, ...). `packet.info` is left
// alone; `parse_ax25` fills it.
void parse_info(AprsPacket& packet, std::span<const uint8_t> info);

// One uncompressed coordinate: "4903.50N" (latitude, 8 characters) or "07201.75W" (longitude, 9).
// Spaces of position ambiguity read as zeros.
std::optional<double> parse_latlon(std::string_view text, bool is_latitude);

// Weather text such as "220/004g005t077r000p000P000h50b09900". Nothing unless a field is read.
std::optional<Weather> parse_weather(std::string_view text);

// JSON objects with every key present (absent values as null), keys sorted. The frame is
// "frame", in hexadecimal.
util::Json to_json(const Weather& weather);
util::Json to_json(const AprsPacket& packet);

// The packet back from its JSON object, for programs that receive packets as events. Members that
// are missing or of another type read as absent (or empty); nothing unless `body` is an object.
std::optional<AprsPacket> packet_from_json(const util::Json& body);

}  // namespace corvid::aprs
