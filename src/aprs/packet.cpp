/*
 * Turns AX.25 frames into APRS packets and converts packets to and from JSON. parse_ax25 checks
 * the addresses, control and PID bytes, then hands the rest to parse_info, which widens it to one
 * char32_t per byte and picks a reader by the first character. The readers fill one shared
 * AprsPacket and leave a field as it was when its text cannot be read. Two passes over the filled
 * packet come last: one reinterprets positions that carry the weather symbol, the other looks for
 * an altitude in the comment. Mic-E needs dst set beforehand, because the latitude is encoded
 * there.
 */
#include "corvid/aprs/packet.hpp"

#include "corvid/util/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

namespace corvid::aprs {
namespace {

// The information field is worked on as one char32_t per character so that every offset counts
// characters, whatever the bytes above 0x7F turn into once the text is UTF-8.
using Text = std::u32string;
using View = std::u32string_view;

// Each byte becomes the code point of the same number, so index i of the text is still byte i of
// the field. parse_info relies on this when it applies an offset found in the text to the byte
// span.
Text widen(std::span<const uint8_t> bytes) { return Text(bytes.begin(), bytes.end()); }

std::string to_utf8(View text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) util::append_utf8(out, c);
  return out;
}

// Strings of a packet are UTF-8; a malformed sequence (only possible in text a caller set by
// hand) reads as U+FFFD.
Text from_utf8(std::string_view s) {
  Text out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a stray continuation byte
    // or an impossible lead byte.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // Drops the length bits of the lead byte; each continuation byte then adds six bits. C2 B0
    // gives 2, then 2 * 64 + 0x30 = 0xB0, the degree sign.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded on its own:
      // C3 41 gives U+FFFD and then "A".
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// Unicode white space, as far as it matters for text that mostly comes from single bytes.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

View trim(View s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A decimal number made of the whole text: optional sign, digits with an optional fraction, an
// optional exponent. Nothing else (no spaces, no "inf"), and nothing that overflows.
std::optional<std::string> number_text(View s) {
  std::string out;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) {
    if (s[i] == U'-') out.push_back('-');
    ++i;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." alone
  // does not.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) out.push_back(static_cast<char>(s[i++])), ++digits;
  if (i < s.size() && s[i] == U'.') {
    out.push_back('.');
    ++i;
    while (i < s.size() && is_digit(s[i])) out.push_back(static_cast<char>(s[i++])), ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == U'e' || s[i] == U'E')) {
    out.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) out.push_back(static_cast<char>(s[i++]));
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) out.push_back(static_cast<char>(s[i++])), ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Left-over characters reject the whole text: "12a" reads as nothing, not as 12.
  if (i != s.size()) return std::nullopt;
  return out;
}

// Parsed at the width it is stored in, so that a value too large for f32 reads as nothing.
template <typename T>
std::optional<T> read_number(View s) {
  auto t = number_text(s);
  if (!t) return std::nullopt;
  const T v = std::is_same_v<T, float> ? std::strtof(t->c_str(), nullptr) : std::strtod(t->c_str(), nullptr);
  // strtof and strtod return infinity on overflow, so "1e39" is a number for read_f64 and nothing
  // for read_f32.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> read_f64(View s) { return read_number<double>(s); }
std::optional<float> read_f32(View s) { return read_number<float>(s); }

// Course and wind-direction digits ("220", or "+20" for two digits).
std::optional<uint16_t> read_direction(View three) {
  // The argument must not be empty, since its first character is read unchecked; callers test the
  // length of the surrounding text first.
  View digits = three[0] == U'+' ? three.substr(1, 2) : three.substr(0, 3);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  unsigned v = 0;
  for (char32_t c : digits) v = v * 10 + (c - U'0');
  // Three digits reach at most 999, which fits; values above 360 are passed on as they are.
  return static_cast<uint16_t>(v);
}

// Drops the fraction and clamps to the range of T, because casting a float outside that range to
// an integer is undefined behaviour. For uint8_t, 50.9 gives 50 and 300 gives 255.
template <typename T>
T saturate(float v) {
  if (!(v > 0.0f)) return 0;  // negative and NaN
  if (v >= static_cast<float>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Splits the text by fixed widths into degrees, five characters of minutes and a hemisphere
// letter: "4903.50N" gives 49 + 3.50 / 60 = 49.0583. Characters after the letter are ignored.
std::optional<double> latlon(View text, bool is_latitude) {
  Text t(text);
  // number_text refuses spaces, so blanked digits have to become zeros before the parts are read.
  std::replace(t.begin(), t.end(), U' ', U'0');
  const std::size_t hemi = is_latitude ? 7 : 8;
  if (t.size() <= hemi) return std::nullopt;
  const std::size_t deg_len = is_latitude ? 2 : 3;
  const auto deg = read_f64(View(t).substr(0, deg_len));
  const auto min = read_f64(View(t).substr(deg_len, 5));
  if (!deg || !min) return std::nullopt;
  double value = *deg + *min / 60.0;
  switch (t[hemi]) {
    case U'N':
    case U'E':
      break;
    case U'S':
    case U'W':
      value = -value;
      break;
    default:
      return std::nullopt;
  }
  if (std::abs(value) > (is_latitude ? 90.0 : 180.0)) return std::nullopt;
  return value;
}

// "..." or spaces stand for a value the station does not measure.
bool no_data(View field) {
  return std::all_of(field.begin(), field.end(), [](char32_t c) { return c == U'.' || c == U' '; });
}

// Reads an optional "ddd/sss" wind group, then fields made of a letter and a fixed number of
// characters. In "220/004g005t077b09900" the wind is 4 * 1.609 = 6.4 km/h from 220 degrees, t077
// gives (77 - 32) * 5 / 9 = 25 °C and b09900 gives 990 hPa.
std::optional<Weather> weather_of(View t) {
  Weather w;
  // Becomes true once a value is stored, so a text whose fields are all blank gives nothing
  // instead of an empty report.
  bool read = false;
  std::size_t pos = 0;
  if (t.size() >= 7 && t[3] == U'/') {
    const auto dir = read_direction(t.substr(0, 3));
    const auto speed = read_f32(t.substr(4, 3));
    if (dir && speed) {
      w.wind_dir = *dir;
      w.wind_kmh = *speed * 1.609f;
      read = true;
      pos = 7;
    } else if (no_data(t.substr(0, 3)) && no_data(t.substr(4, 3))) {
      pos = 7;  // a station without a wind sensor: the other fields follow as usual
    }
  }
  while (pos < t.size()) {
    const char32_t letter = t[pos];
    // The width must be known even for letters that have no place in Weather (P, #, L, l), or pos
    // would not land on the next letter.
    std::size_t width = 0;
    switch (letter) {
      case U'c': case U's': case U'g': case U't': case U'r': case U'p':
      case U'P': case U'#': case U'L': case U'l':
        width = 3;
        break;
      case U'h':
        width = 2;
        break;
      case U'b':
        width = 5;
        break;
      default:
        // An unknown letter ends the weather fields; whatever follows is taken as free text, and
        // the values read so far stand.
        return read ? std::optional<Weather>(w) : std::nullopt;
    }
    // A last field cut short by the end of the text is dropped, and the earlier ones are kept.
    if (pos + 1 + width > t.size()) break;
    const View field = t.substr(pos + 1, width);
    pos += 1 + width;
    if (letter == U'P' || letter == U'#' || letter == U'L' || letter == U'l') continue;
    if (std::all_of(field.begin(), field.end(), [](char32_t c) { return c == U'.'; })) continue;
    const auto v = read_f32(trim(field));
    if (!v) continue;
    switch (letter) {
      case U'c': w.wind_dir = saturate<uint16_t>(*v); break;
      case U's': w.wind_kmh = *v * 1.609f; break;
      case U'g': w.gust_kmh = *v * 1.609f; break;
      case U't': w.temp_c = (*v - 32.0f) * 5.0f / 9.0f; break;
      // Rain is counted in hundredths of an inch, 0.254 mm each: r012 is 3.05 mm.
      case U'r': w.rain_1h_mm = *v * 0.254f; break;
      case U'p': w.rain_24h_mm = *v * 0.254f; break;
      // Two digits cannot write 100, so "h00" stands for 100 percent.
      case U'h': w.humidity = *v == 0.0f ? uint8_t{100} : saturate<uint8_t>(*v); break;
      case U'b':
        // Pressure comes in tenths of a hectopascal.
        if (*v > 0.0f) w.pressure_hpa = *v / 10.0f;
        else continue;  // a zero pressure means "not measured" and does not count
        break;
      default: break;
    }
    read = true;
  }
  return read ? std::optional<Weather>(w) : std::nullopt;
}

// Expects the text after any time stamp or name. The first character tells the two encodings
// apart: a digit starts the plain one, a symbol table identifier the compressed one. Any other
// text, or one too short for its form, becomes the comment and sets no position.
void position_body(AprsPacket& p, View b) {
  const std::size_t n = b.size();
  // Nineteen characters hold latitude at 0-7, symbol table at 8, longitude at 9-17 and symbol code
  // at 18.
  if (n >= 19 && is_digit(b[0])) {
    const auto lat = latlon(b.substr(0, 8), true);
    const auto lon = latlon(b.substr(9, 9), false);
    // Both coordinates are stored or neither is; symbol and comment are kept either way.
    if (lat && lon) {
      p.lat = lat;
      p.lon = lon;
    }
    p.symbol = to_utf8(Text{b[8], b[18]});
    const View r = b.substr(19);
    p.comment = to_utf8(r);
    // The group leaves the comment only when both halves are numbers: "088/036" gives 88 degrees
    // and 36 * 1.852 = 66.7 km/h. Blank groups such as ".../..." stay, and weather_of skips them
    // later.
    if (r.size() >= 7 && r[3] == U'/') {
      const auto course = read_direction(r.substr(0, 3));
      const auto knots = read_f32(r.substr(4, 3));
      if (course && knots) {
        p.course = course;
        p.speed_kmh = *knots * 1.852f;
        p.comment = to_utf8(r.substr(7));
      }
    }
    return;
  }
  // Thirteen characters hold the table at 0, latitude at 1-4, longitude at 5-8, symbol code at 9,
  // two data characters at 10-11 and a type character at 12.
  const bool table = n >= 13 && (b[0] == U'/' || b[0] == U'\\' || (b[0] >= U'A' && b[0] <= U'Z') ||
                                 (b[0] >= U'a' && b[0] <= U'j'));
  if (table) {
    // Reads four base-91 digits, the highest first, each being the character code less 33. Codes
    // are raised to 33 before the subtraction because char32_t is unsigned and would wrap. For
    // latitude, "5L!!" has the digits 20, 43, 0, 0, which make 15427503, and 90 - 15427503 /
    // 380926 = 49.5.
    auto base91 = [&](std::size_t from) {
      double v = 0.0;
      for (std::size_t i = from; i < from + 4; ++i) {
        const char32_t c = b[i];
        v = v * 91.0 + static_cast<double>(std::min<char32_t>(std::max<char32_t>(c, 33) - 33, 90));
      }
      return v;
    };
    p.lat = 90.0 - base91(1) / 380926.0;
    p.lon = -180.0 + base91(5) / 190463.0;
    p.symbol = to_utf8(Text{b[0], b[9]});
    const char32_t c = b[10], s = b[11], t = b[12];
    // Bits 3 and 4 of the type character name the source sentence; the value 2 means that the data
    // pair holds an altitude, not course and speed. For "S", 83 - 33 = 50, 50 >> 3 = 6 and 6 & 3 =
    // 2.
    const bool gga = ((static_cast<uint8_t>(t - 33) >> 3) & 3) == 2;
    // Below "!" the bytes are no base-91 digits; reading them would give a wrapped course and a
    // negative speed.
    // "{" announces a radio range in s, which has no place in the packet.
    if (c != U' ' && t != U' ' && !gga && c >= 33 && c <= U'z' && s >= 33) {
      // One step of course is 4 degrees, and speed is 1.08^s - 1 knots. "7P" gives 22 * 4 = 88
      // degrees and 1.08^47 - 1 = 36.2 knots, or 67.1 km/h.
      p.course = static_cast<uint16_t>((c - 33) * 4);
      p.speed_kmh = static_cast<float>((std::pow(1.08, static_cast<double>(s) - 33.0) - 1.0) * 1.852);
    }
    if (c != U' ' && t != U' ' && gga && c >= 33 && s >= 33) {
      // The pair is a two-digit base-91 exponent: "S]" gives 50 * 91 + 60 = 4610, and 1.002^4610
      // is about 10000 feet, or 3049 m.
      const double feet = std::pow(1.002, static_cast<double>((c - 33) * 91 + (s - 33)));
      p.altitude_m = static_cast<float>(feet * 0.3048);
    }
    p.comment = to_utf8(b.substr(13));
    return;
  }
  p.comment = to_utf8(b);
}

// Besides a latitude digit, each of the last three destination characters carries one bit. Of the
// characters mic_e accepts, digits and L leave it clear and the other letters set it.
bool mic_e_flag(char32_t c) {
  return (c >= U'A' && c <= U'J') || (c >= U'P' && c <= U'Y') || c == U'K' || c == U'Z';
}

// Takes latitude and three sign or offset bits from the destination address, and longitude, speed,
// course and symbol from bytes 1 to 8 of the field. Every early return comes before the first
// store, so a malformed report keeps only the kind set by parse_info.
void mic_e(AprsPacket& p, std::span<const uint8_t> info) {
  Text d = from_utf8(p.dst);
  // ax25_addr may have appended "-SSID", which is not part of the encoding.
  if (auto dash = d.find(U'-'); dash != Text::npos) d.resize(dash);
  if (d.size() < 6 || info.size() < 9) return;
  int digit[6];
  for (int i = 0; i < 6; ++i) {
    const char32_t c = d[i];
    if (c >= U'0' && c <= U'9') digit[i] = int(c - U'0');
    else if (c >= U'A' && c <= U'J') digit[i] = int(c - U'A');
    else if (c >= U'P' && c <= U'Y') digit[i] = int(c - U'P');
    else if (c == U'K' || c == U'L' || c == U'Z') digit[i] = 0;
    else return;
  }
  const bool north = mic_e_flag(d[3]);
  const bool offset = mic_e_flag(d[4]);
  const bool west = mic_e_flag(d[5]);

  // The six digits read as DDMM.hh: "S32U6T" gives 3 3 2 5 6 4, which is 33 + 25.64 / 60 = 33.427
  // degrees, north because U sets the bit.
  double lat = digit[0] * 10 + digit[1] +
               (digit[2] * 10 + digit[3] + (digit[4] * 10 + digit[5]) / 100.0) / 60.0;
  if (!north) lat = -lat;
  // Bytes are sent with 28 added. With the offset bit set, 180-189 stand for 100-109 degrees and
  // 190-199 for 0-9: byte 118 gives 118 - 28 + 100 = 190, hence 0.
  int deg = int(info[1]) - 28 + (offset ? 100 : 0);
  if (deg >= 180 && deg <= 189) deg -= 80;
  else if (deg >= 190 && deg <= 199) deg -= 190;
  int min = int(info[2]) - 28;
  // Minutes 0-9 are sent as 60-69, so byte 88 gives 60 and then 0.
  if (min >= 60) min -= 60;
  const int hundredths = int(info[3]) - 28;
  double lon = deg + (min + hundredths / 100.0) / 60.0;
  if (west) lon = -lon;
  if (std::abs(lat) > 90.0 || std::abs(lon) > 180.0) return;
  p.lat = lat;
  p.lon = lon;

  // The middle byte is shared: its tens digit is the units of the speed, its last digit the
  // hundreds of the course. With 28 taken off, the values 83, 52, 10 give 830 + 5 = 835, hence 35
  // knots, and 200 + 10 = 210 degrees.
  const int32_t dc = int32_t(info[5]) - 28;
  int32_t knots = (int32_t(info[4]) - 28) * 10 + dc / 10;
  if (knots >= 800) knots -= 800;
  p.speed_kmh = static_cast<float>(knots) * 1.852f;
  int32_t course = (dc % 10) * 100 + (int32_t(info[6]) - 28);
  if (course > 399) course -= 400;
  // Bytes below 28 can make the course negative, which the cast to an unsigned type would wrap to
  // a large number.
  p.course = static_cast<uint16_t>(std::clamp(course, 0, 360));
  // The frame carries the symbol code before the table identifier; the packet stores them the
  // other way round.
  p.symbol = to_utf8(Text{char32_t(info[8]), char32_t(info[7])});

  // Unprintable bytes become spaces one for one, so the checks below still count bytes of the
  // frame.
  Text comment;
  for (std::size_t i = 9; i < info.size(); ++i)
    comment.push_back(info[i] >= 0x20 && info[i] <= 0x7E ? char32_t(info[i]) : U' ');
  View c = comment;
  // A radio marker of the Kenwood line: ">" or "]" first, with "=" or "^" last for newer models.
  const bool kenwood = !c.empty() && (c.front() == U'>' || c.front() == U']');
  // The radio marker has to go first, because the altitude test expects its digits at the very
  // start of the text.
  if (kenwood) {
    c.remove_prefix(1);
    if (!c.empty() && (c.back() == U'=' || c.back() == U'^')) c.remove_suffix(1);
  } else if (!c.empty() && (c.front() == U'`' || c.front() == U'\'')) {
    c.remove_prefix(1);
  }
  // Altitude: three base-91 digits and "}", in metres above 10 km below sea level.
  if (c.size() >= 4 && c[3] == U'}' && std::all_of(c.begin(), c.begin() + 3, [](char32_t x) {
        return x >= 33 && x <= 123;
      })) {
    // Character codes 34, 52, 84 are the digits 1, 19, 51: 8281 + 1729 + 51 = 10061, less 10000
    // gives 61 m.
    p.altitude_m = static_cast<float>((c[0] - 33) * 91 * 91 + (c[1] - 33) * 91 + (c[2] - 33)) - 10000.0f;
    c.remove_prefix(4);
  }
  // Two-character suffixes name other makers' radios.
  static constexpr View kMakers[] = {U"_ ", U"_\"", U"_#", U"_$", U"_%", U"_(", U"_)", U"|3", U"|4"};
  // This has to run before the final trim, since the suffix "_ " ends in a space that trimming
  // would remove.
  for (View m : kMakers) {
    if (c.ends_with(m)) {
      c.remove_suffix(2);
      break;
    }
  }
  // Mic-E comments start with type and manufacturer markers; drop them along with padding.
  static constexpr View kMarks = U"\"'>]_`}~";
  while (!c.empty() && kMarks.find(c.front()) != View::npos) c.remove_prefix(1);
  while (!c.empty() && kMarks.find(c.back()) != View::npos) c.remove_suffix(1);
  p.comment = to_utf8(trim(c));
}

// Applies only to kind "position" with symbol code "_", so objects and items keep their course and
// speed. The position readers took the wind group for course and knots; here it becomes wind
// direction and speed.
void weather_station_check(AprsPacket& p) {
  if (p.kind != "position" || !p.symbol || p.symbol->empty() || p.symbol->back() != '_') return;
  const auto course = p.course;
  const auto speed = p.speed_kmh;
  p.course.reset();
  p.speed_kmh.reset();
  Weather w = weather_of(from_utf8(p.comment)).value_or(Weather{});
  bool attach = false;
  if (course && speed) {
    // A weather station's speed field counts miles per hour, not knots.
    w.wind_dir = *course;
    // Dividing by the knot factor brings back the number as sent: 004 was stored as 7.408 km/h,
    // and becomes 4 * 1.609 = 6.4 km/h.
    w.wind_kmh = (*speed / 1.852f) * 1.609f;
    attach = true;
  } else {
    // Without a wind group, some temperature, pressure or humidity is required, so that a comment
    // that merely begins like a wind or rain field does not turn the position into weather.
    attach = w.temp_c || w.pressure_hpa || w.humidity;
  }
  if (attach) {
    p.weather = w;
    p.kind = "weather";
  }
}

// Reads up to six characters of feet after the first "/A=": "/A=001234" gives 1234 * 0.3048 =
// 376.1 m. A readable value replaces an altitude from a compressed or Mic-E position, and the text
// stays in the comment.
void altitude_search(AprsPacket& p) {
  const Text c = from_utf8(p.comment);
  const auto at = c.find(U"/A=");
  if (at == Text::npos) return;
  if (const auto feet = read_f32(View(c).substr(at + 3, 6))) p.altitude_m = *feet * 0.3048f;
}

}  // namespace

// Address characters are sent shifted left by one bit, so 0x9C is "N" (0x4E); short call signs are
// padded with spaces, which the trim removes.
std::string ax25_addr(std::span<const uint8_t, 7> a) {
  Text call;
  for (int i = 0; i < 6; ++i) call.push_back(char32_t(a[i] >> 1));
  const std::string c = to_utf8(trim(call));
  // The SSID sits in bits 1 to 4: 0x72 gives 9. The bits around it are flags and must be masked
  // off.
  const unsigned ssid = (a[6] >> 1) & 0x0F;
  return ssid == 0 ? c : c + "-" + std::to_string(ssid);
}

std::optional<double> parse_latlon(std::string_view text, bool is_latitude) {
  return latlon(from_utf8(text), is_latitude);
}

std::optional<Weather> parse_weather(std::string_view text) { return weather_of(from_utf8(text)); }

namespace {

// Layout of the information field, by data type (the first character).
constexpr std::size_t kTimestampLen = 7;            // "DDHHMMz", "HHMMSSh" or "DDHHMM/"
constexpr std::size_t kTimedPositionAt = 1 + kTimestampLen;
constexpr std::size_t kNameLen = 9;                 // object names and message addressees
// This comes to 1 + 9 + 1 + 7 = 18.
constexpr std::size_t kObjectPositionAt = 1 + kNameLen + 1 + kTimestampLen;  // after the live/killed flag
constexpr std::size_t kMessageTextAt = 1 + kNameLen + 1;                      // after the ":"
constexpr std::size_t kWeatherTimestampLen = 8;     // "MMDDHHMM" of positionless weather

void position_report(AprsPacket& p, View v) {
  p.kind = "position";
  position_body(p, v.substr(1));
}

void timed_position_report(AprsPacket& p, View v) {
  p.kind = "position";
  // The size test keeps substr from throwing out_of_range on a report cut off inside its time
  // stamp.
  if (v.size() > kTimedPositionAt) position_body(p, v.substr(kTimedPositionAt));
}

// ")NAME!..." or ")NAME_...": an item's name runs up to its live or killed mark.
void item(AprsPacket& p, View v) {
  p.kind = "item";
  const auto end = v.find_first_of(U"!_", 1);
  // Without a mark there is no telling where the name ends, so neither name nor position is
  // stored.
  if (end == View::npos) return;
  p.target = to_utf8(v.substr(1, end - 1));
  position_body(p, v.substr(end + 1));
}

void object(AprsPacket& p, View v) {
  p.kind = "object";
  // An object cut off before its position keeps only its kind, without even its name.
  if (v.size() < kObjectPositionAt) return;
  p.target = to_utf8(trim(v.substr(1, kNameLen)));
  position_body(p, v.substr(kObjectPositionAt));
}

void message(AprsPacket& p, View v) {
  p.kind = "message";
  // The second colon must stand at offset 10, right after the nine-character addressee; otherwise
  // the whole text becomes the comment and no target is set.
  if (v.size() >= kMessageTextAt && v[kMessageTextAt - 1] == U':') {
    p.target = to_utf8(trim(v.substr(1, kNameLen)));
    p.comment = to_utf8(v.substr(kMessageTextAt));
  } else {
    p.comment = to_utf8(v.substr(1));
  }
}

void positionless_weather(AprsPacket& p, View v) {
  p.kind = "weather";
  View body = v.substr(1);
  // The weather fields follow the report's time stamp.
  if (body.size() >= kWeatherTimestampLen &&
      std::all_of(body.begin(), body.begin() + kWeatherTimestampLen, is_digit))
    body.remove_prefix(kWeatherTimestampLen);
  // May yield nothing; the kind remains "weather" and the comment still holds the full text, time
  // stamp included.
  p.weather = weather_of(body);
  p.comment = to_utf8(v.substr(1));
}

void other(AprsPacket& p, View v) {
  p.kind = "other";
  p.comment = to_utf8(v);
}

// "}SRC>DST,PATH:INFO": takes the relayed packet's addresses and gives the offset of its own
// information field; nothing (the packet is "other") when the header is incomplete.
std::optional<std::size_t> third_party(AprsPacket& p, View v) {
  // The ">" is searched only before the first colon, because the inner information field may
  // contain both characters.
  const auto colon = v.find(U':', 1);
  const auto gt = colon == View::npos ? View::npos : v.substr(0, colon).find(U'>', 1);
  if (gt == View::npos) {
    other(p, v);
    return std::nullopt;
  }
  p.src = to_utf8(trim(v.substr(1, gt - 1)));
  const View route = v.substr(gt + 1, colon - gt - 1);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto comma = route.find(U',', start);
    pieces.push_back(to_utf8(route.substr(start, comma == View::npos ? View::npos : comma - start)));
    if (comma == View::npos) break;
    start = comma + 1;
  }
  // The split yields at least one piece even for an empty route, so front() is valid.
  p.dst = pieces.front();
  p.path.assign(pieces.begin() + 1, pieces.end());
  // Nothing follows the header, so the packet is "other", yet the relayed addresses have already
  // replaced the outer ones.
  if (colon + 1 == v.size()) {
    other(p, v);
    return std::nullopt;
  }
  return colon + 1;
}

}  // namespace

void parse_info(AprsPacket& p, std::span<const uint8_t> info) {
  // A relayed packet ("}") is parsed again with its inner field; looping instead of recursing
  // keeps deeply nested input from using up the stack.
  while (!info.empty()) {
    const Text text = widen(info);
    const View v = text;
    if (v[0] == U'}') {
      if (const auto inner = third_party(p, v)) {
        // The offset is above zero and below the field's size, so each round shrinks the field
        // without emptying it, and the loop ends.
        info = info.subspan(*inner);
        continue;
      }
      break;
    }
    switch (v[0]) {
      case 0x1C:  // Mic-E, current and old
      case 0x1D:
      case U'\'':
      case U'`':
        p.kind = "position";
        // Gets the raw bytes, not the widened text. For a relayed packet, third_party has already
        // put the inner destination into dst, where mic_e looks for the latitude.
        mic_e(p, info);
        break;
      case U'!':  // without a time stamp
      case U'=':
        position_report(p, v);
        break;
      case U'/':  // with a time stamp
      case U'@':
        timed_position_report(p, v);
        break;
      case U')':
        item(p, v);
        break;
      case U';':
        object(p, v);
        break;
      case U':':
        message(p, v);
        break;
      case U'>':
        p.kind = "status";
        p.comment = to_utf8(v.substr(1));
        break;
      case U'T':
        p.kind = "telemetry";
        // The values are not decoded; after parse_ax25 they can be found in info.
        break;
      case U'_':
        positionless_weather(p, v);
        break;
      default:
        other(p, v);
        break;
    }
    break;
  }
  if (info.empty()) return;
  weather_station_check(p);
  altitude_search(p);
}

namespace {

// AX.25: addresses of seven bytes (the last one's SSID byte has bit 0 set, a digipeater that
// relayed the frame bit 7), at most eight digipeaters, then the control and PID bytes.
constexpr std::size_t kAddressLen = 7;
constexpr std::size_t kMostDigipeaters = 8;
constexpr std::size_t kLeastFrame = 2 * kAddressLen + 2;
constexpr uint8_t kLastAddress = 0x01;
constexpr uint8_t kRepeated = 0x80;
// UI frames only (0x03, or 0x13 with the poll/final bit): TEST, XID and the other U-frames
// share the two low bits but are no APRS. PID 0xF0: no layer 3.
constexpr uint8_t kUiFrame = 0x03;
constexpr uint8_t kPollFinal = 0x10;
constexpr uint8_t kNoLayer3 = 0xF0;

}  // namespace

std::optional<AprsPacket> parse_ax25(std::span<const uint8_t> frame) {
  if (frame.size() < kLeastFrame) return std::nullopt;
  AprsPacket p;
  p.dst = ax25_addr(frame.subspan<0, kAddressLen>());
  p.src = ax25_addr(frame.subspan<kAddressLen, kAddressLen>());
  std::size_t pos = 2 * kAddressLen;
  // Byte 13 is the source's SSID byte; when its bit 0 is set, no digipeaters follow.
  if ((frame[pos - 1] & kLastAddress) == 0) {
    for (;;) {
      if (p.path.size() == kMostDigipeaters) return std::nullopt;
      // An address field that lacks its end mark would otherwise be read past the end of the
      // frame.
      if (pos + kAddressLen > frame.size()) return std::nullopt;
      const uint8_t ssid = frame[pos + kAddressLen - 1];
      std::string digi = ax25_addr(std::span<const uint8_t, kAddressLen>(frame.subspan(pos, kAddressLen)));
      if (ssid & kRepeated) digi += "*";
      p.path.push_back(std::move(digi));
      pos += kAddressLen;
      if (ssid & kLastAddress) break;
    }
  }
  // kLeastFrame covers only a frame without digipeaters, so room for the control and PID bytes is
  // tested again.
  if (pos + 2 > frame.size()) return std::nullopt;
  if ((frame[pos] & ~kPollFinal) != kUiFrame || frame[pos + 1] != kNoLayer3) return std::nullopt;
  const auto info = frame.subspan(pos + 2);
  // One character is stored per byte; 0x1C and 0x1D are kept although unprintable, because they
  // are Mic-E type characters.
  p.info.reserve(info.size());
  for (uint8_t b : info)
    p.info.push_back((b >= 0x20 && b <= 0x7E) || b == 0x1C || b == 0x1D ? static_cast<char>(b) : ' ');
  // dst must be filled by now, as Mic-E decoding reads it.
  parse_info(p, info);
  p.frame.assign(frame.begin(), frame.end());
  return p;
}

namespace {
template <typename T>
util::Json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, float>) return util::json_f32(*v);
  else return util::Json(*v);
}
}  // namespace

util::Json to_json(const Weather& w) {
  util::Json j = util::Json::object();
  j["temp_c"] = opt(w.temp_c);
  j["wind_dir"] = opt(w.wind_dir);
  j["wind_kmh"] = opt(w.wind_kmh);
  j["gust_kmh"] = opt(w.gust_kmh);
  j["humidity"] = opt(w.humidity);
  j["pressure_hpa"] = opt(w.pressure_hpa);
  j["rain_1h_mm"] = opt(w.rain_1h_mm);
  j["rain_24h_mm"] = opt(w.rain_24h_mm);
  return j;
}

util::Json to_json(const AprsPacket& p) {
  util::Json j = util::Json::object();
  j["src"] = p.src;
  j["dst"] = p.dst;
  j["path"] = p.path;
  j["kind"] = p.kind;
  j["lat"] = opt(p.lat);
  j["lon"] = opt(p.lon);
  j["symbol"] = opt(p.symbol);
  j["course"] = opt(p.course);
  j["speed_kmh"] = opt(p.speed_kmh);
  j["altitude_m"] = opt(p.altitude_m);
  j["comment"] = p.comment;
  // Both branches need the same type, hence the explicit Json around nullptr.
  j["weather"] = p.weather ? to_json(*p.weather) : util::Json(nullptr);
  j["target"] = opt(p.target);
  j["info"] = p.info;
  j["frame"] = util::to_hex(p.frame);
  return j;
}

namespace {

// Looks up a key and accepts only a value of the matching JSON type: the string "12" is no number,
// and null reads as absent.
template <typename T>
std::optional<T> member(const util::Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (it->is_number()) return static_cast<T>(it->get<double>());
  } else {
    // The range is tested before the cast, so a humidity of 256 is refused instead of wrapping to
    // 0.
    if (it->is_number_integer() && it->get<int64_t>() >= 0 &&
        it->get<int64_t>() <= int64_t{std::numeric_limits<T>::max()}) {
      return static_cast<T>(it->get<int64_t>());
    }
  }
  return std::nullopt;
}

std::optional<Weather> weather_from_json(const util::Json& body) {
  // to_json writes absent weather as null, which ends here as nothing, while an empty object gives
  // a Weather with no values.
  if (!body.is_object()) return std::nullopt;
  Weather w;
  w.temp_c = member<float>(body, "temp_c");
  w.wind_dir = member<uint16_t>(body, "wind_dir");
  w.wind_kmh = member<float>(body, "wind_kmh");
  w.gust_kmh = member<float>(body, "gust_kmh");
  w.humidity = member<uint8_t>(body, "humidity");
  w.pressure_hpa = member<float>(body, "pressure_hpa");
  w.rain_1h_mm = member<float>(body, "rain_1h_mm");
  w.rain_24h_mm = member<float>(body, "rain_24h_mm");
  return w;
}

}  // namespace

std::optional<AprsPacket> packet_from_json(const util::Json& body) {
  if (!body.is_object()) return std::nullopt;
  AprsPacket p;
  p.src = member<std::string>(body, "src").value_or("");
  p.dst = member<std::string>(body, "dst").value_or("");
  if (const auto it = body.find("path"); it != body.end() && it->is_array()) {
    for (const auto& hop : *it) {
      // Entries that are not strings are left out, and the others keep their order.
      if (hop.is_string()) p.path.push_back(hop.get<std::string>());
    }
  }
  p.kind = member<std::string>(body, "kind").value_or("other");
  p.lat = member<double>(body, "lat");
  p.lon = member<double>(body, "lon");
  p.symbol = member<std::string>(body, "symbol");
  p.course = member<uint16_t>(body, "course");
  p.speed_kmh = member<float>(body, "speed_kmh");
  p.altitude_m = member<float>(body, "altitude_m");
  p.comment = member<std::string>(body, "comment").value_or("");
  if (const auto it = body.find("weather"); it != body.end()) p.weather = weather_from_json(*it);
  p.target = member<std::string>(body, "target");
  p.info = member<std::string>(body, "info").value_or("");
  // A missing frame, or one from which from_hex gives no value, becomes an empty one; the rest of
  // the packet is kept.
  p.frame = util::from_hex(member<std::string>(body, "frame").value_or("")).value_or(std::vector<uint8_t>{});
  return p;
}

}  // namespace corvid::aprs
