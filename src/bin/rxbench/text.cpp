/*
 * Turns numbers, strings, durations and JSON members into the text the program prints.
 * Floating-point values are first reduced to their shortest digits and an exponent, then laid out
 * in positional or exponential form; display and debug differ in when they choose which. Strings
 * pass through one escaping routine, code point by code point, whether or not they get quotes. The
 * formatter at the end builds on the same number functions and adds sign, width and fill.
 */
#include "corvid/rxbench/text.hpp"

#include "corvid/util/json.hpp"
#include "corvid/util/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace corvid::rxbench {
namespace {

// The shortest round-trip digits of a finite value and its decimal exponent: the value is
// [-]d.ddd x 10^exponent with `digits` = "dddd".
struct Shortest {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// For 1234.5 to_chars writes "1.2345e+03", which becomes digits "12345" and exponent 3; zero gives
// "0" and 0. T matters: 0.1f as a float has the single digit 1, while widened to double it would
// show the float's rounding error. The value must be finite, as the text is split at its 'e'.
template <class T>
Shortest shortest(T v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // cannot fail with this buffer size
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  Shortest out;
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') {
      out.digits.push_back(c);
    }
  }
  auto exp_text = s.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the plus of "+03" has to go first.
  if (!exp_text.empty() && exp_text.front() == '+') {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), out.exponent);
  return out;
}

// NaN is tested first because it compares false with everything and would otherwise come out as
// "inf". Its sign is not shown.
std::string non_finite(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  return v < 0 ? "-inf" : "inf";
}

// Plain positional decimal of the shortest digits; `force_fraction` adds ".0" to integral values.
std::string positional(const Shortest& s, bool force_fraction) {
  std::string out = s.negative ? "-" : "";
  std::string fraction;
  // The integer part has exponent + 1 digits. Digits "15" with exponent 3 are padded to "1500";
  // "12345" with exponent 3 splits into "1234" and "5".
  if (s.exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(s.exponent) + 1;
    if (s.digits.size() <= int_len) {
      out += s.digits;
      out.append(int_len - s.digits.size(), '0');
    } else {
      out += s.digits.substr(0, int_len);
      fraction = s.digits.substr(int_len);
    }
  } else {
    // Below one, the zeros after the point number one less than the negated exponent: "15" with
    // exponent -3 gives "0.0015".
    out += "0";
    fraction.assign(static_cast<std::size_t>(-s.exponent - 1), '0');
    fraction += s.digits;
  }
  if (!fraction.empty()) {
    out += "." + fraction;
  } else if (force_fraction) {
    out += ".0";
  }
  return out;
}

// The exponent carries no plus sign and no leading zeros, and a single digit gets no point:
// "1e16", "1.5e-7".
std::string exponential(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  out += s.digits.substr(0, 1);
  if (s.digits.size() > 1) {
    out += "." + s.digits.substr(1);
  }
  return out + "e" + std::to_string(s.exponent);
}

// Never switches to an exponent, so 1e20 prints as a 1 and twenty zeros, and 2.0 prints as "2".
template <class T>
std::string display_of(T v) {
  if (!std::isfinite(v)) {
    return non_finite(v);
  }
  return positional(shortest(v), false);
}

template <class T>
std::string debug_of(T v) {
  if (!std::isfinite(v)) {
    return non_finite(v);
  }
  const auto a = std::fabs(v);
  // Zero is excluded by hand, as it lies below the lower limit but should print as "0.0". The
  // limits are converted to T so that a float is compared with the nearest float: 1e-4 still
  // prints as "0.0001", while 1e16 is already exponential.
  if (a != 0 && (a < T(1e-4) || a >= T(1e16))) {
    return exponential(shortest(v));
  }
  return positional(shortest(v), true);
}

// Both ends belong to the range.
struct Range {
  char32_t first;
  char32_t last;
};

// Characters that would be invisible or would move the cursor: format characters, separators
// other than the plain space, surrogates, private use and non-characters. Controls are checked
// before this table; unassigned code points are not tracked and print as they are.
constexpr Range kUnprintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool unprintable(char32_t c) {
  // The mask catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, and so
  // is 0x1FFFE & 0xFFFE.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c & 0xFFFE) == 0xFFFE) {
    return true;
  }
  for (const auto& r : kUnprintable) {
    if (c >= r.first && c <= r.last) {
      return true;
    }
  }
  return false;
}

// The escapes of the quoted form; `quote` escapes the double quote too, which only the quoted form
// has to tell from its own quotes.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char32_t c : util::utf8_code_points(text)) {
    // The short escapes have to be matched before the general test, which would also catch tab,
    // line ends and NUL and write them in the longer form.
    switch (c) {
      case '"': out += quote ? "\\\"" : "\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (unprintable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          util::append_utf8(out, c);
        }
    }
  }
}

}  // namespace

std::string display(double v) { return display_of(v); }
std::string display(float v) { return display_of(v); }
std::string debug(double v) { return debug_of(v); }
std::string debug(float v) { return debug_of(v); }

// A negative precision counts as 0.
std::string fixed(double v, int precision) {
  if (!std::isfinite(v)) {
    return non_finite(v);
  }
  return fmt::format("{:.{}f}", v, precision < 0 ? 0 : precision);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  return out + "\"";
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

// Each item is escaped and quoted by the string_view overload, so a comma or quote inside an item
// cannot be confused with the list's own. An empty list gives "[]".
std::string quoted(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += quoted(std::string_view(items[i]));
  }
  return out + "]";
}

// Negative durations count as zero and print as "0ns". Seconds are the largest unit, so a minute
// and a half is "90s".
std::string duration_text(std::chrono::nanoseconds d) {
  // Whole units, the remainder in nanoseconds and the nanoseconds per unit; the fraction keeps
  // its significant digits only.
  const auto total = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
  uint64_t unit = 1;
  std::string_view suffix = "ns";
  if (total >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (total >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (total >= 1'000) {
    unit = 1'000;
    suffix = "µs";
  }
  std::string out = std::to_string(total / unit);
  uint64_t rest = total % unit;
  if (rest != 0) {
    out += '.';
    // Writes one digit per decimal place and stops once nothing is left, which drops trailing
    // zeros without rounding. For 1050000 ns the rest is 50000: place 100000 gives 0, place 10000
    // gives 5, and the result is "1.05ms".
    for (uint64_t place = unit / 10; place > 0 && rest != 0; place /= 10) {
      out += static_cast<char>('0' + rest / place);
      rest %= place;
    }
  }
  return out + std::string(suffix);
}

// Right-aligned to six characters before the "s", so 12.34 gives "  12.3s"; longer numbers are not
// cut.
std::string elapsed_prefix(double seconds) { return fmt::format("{:>6.1}s", num(seconds)); }

double Stopwatch::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::chrono::nanoseconds Stopwatch::elapsed() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start_);
}

// A body that is not an object and a key that is absent both read as "null".
std::string member_text(const util::Json& body, std::string_view key) {
  if (!body.is_object()) {
    return "null";
  }
  const auto it = body.find(key);
  return it == body.end() ? std::string("null") : util::to_text(*it);
}

}  // namespace corvid::rxbench

std::string fmt::formatter<corvid::rxbench::Num>::render(const corvid::rxbench::Num& n) const {
  using namespace corvid::rxbench;
  std::string body;
  // An explicit precision takes priority over the debug form.
  if (precision >= 0) {
    body = fixed(n.value, precision);
  } else if (debug) {
    // Going back to float makes the shortest digits those of the float, not of its widened value.
    body = n.single ? corvid::rxbench::debug(static_cast<float>(n.value))
                    : corvid::rxbench::debug(n.value);
  } else {
    body = n.single ? display(static_cast<float>(n.value)) : display(n.value);
  }
  // Infinity and zero get the plus too; only NaN goes without.
  if (plus && !std::isnan(n.value) && body.front() != '-') {
    body.insert(body.begin(), '+');
  }
  const auto len = body.size();
  if (len >= static_cast<std::size_t>(width)) {
    return body;
  }
  const auto pad = static_cast<std::size_t>(width) - len;
  // Infinity and NaN skip the zeros and are padded with the fill character below. A value of -1.5
  // at width 6 becomes "-001.5".
  if (zero && std::isfinite(n.value)) {
    // Zeros go between the sign and the digits.
    const std::size_t sign = (body.front() == '-' || body.front() == '+') ? 1 : 0;
    body.insert(sign, pad, '0');
    return body;
  }
  switch (align) {
    case '<': return body + std::string(pad, fill);
    // An odd amount of padding puts the extra character on the right.
    case '^': return std::string(pad / 2, fill) + body + std::string(pad - pad / 2, fill);
    default: return std::string(pad, fill) + body;
  }
}
