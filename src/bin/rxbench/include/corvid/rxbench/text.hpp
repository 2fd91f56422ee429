#pragma once
// How the bench spells values on the terminal. Numbers follow one convention everywhere:
//   plain        shortest decimal that reads back to the same value, no exponent, no ".0" for
//                integral values (7100.0 -> "7100", 0.1f -> "0.1"); a float is shortest as a float
//   precision    exactly that many decimals, ties to even on the exact binary value
//   debug ("?")  like plain but always with a fractional part (1445.0 -> "1445.0"), and in
//                exponent form below 1e-4 or from 1e16 on ("1e-7", "1.5e16")
//   not finite   "NaN", "inf", "-inf" in every form
// `num(x)` carries a float into fmt with those rules and the usual format letters:
//   fmt::print("{:>6.1}s", num(t)); fmt::print("{:+5.1}", num(snr)); fmt::print("{:?}", num(x));
// i.e. [[fill]align][+][0][width][.precision][?], numbers right-aligned unless told otherwise.
// Never hand a bare double to "{:.1}": fmt reads that as one significant digit, not one decimal.
#include "corvid/util/json.hpp"

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvid::rxbench {

std::string display(double v);
std::string display(float v);
std::string debug(double v);
std::string debug(float v);
std::string fixed(double v, int precision);

struct Num {
  double value;
  bool single;  // shortest digits of the float, not of the double it widens to
};
inline Num num(double v) { return {v, false}; }
inline Num num(float v) { return {static_cast<double>(v), true}; }

// The quoted form: "..." with \" \\ \t \r \n \0 escaped and other unprintable characters as
// \u{hex}; invalid UTF-8 shows as U+FFFD. A list is ["a", "b"].
std::string quoted(std::string_view text);
std::string quoted(std::span<const std::string> items);
// Text from outside (a server's error, a host from a list) in a line of our own: the escapes of
// the quoted form, without the quotes, and with the double quote left as it is. Nothing it prints
// can move the cursor, clear the screen or start a line that looks like one of ours.
std::string escaped(std::string_view text);
inline std::string quoted(const std::vector<std::string>& items) {
  return rxbench::quoted(std::span<const std::string>(items));
}

// One value as the debug form prints it: floats with a fractional part, text quoted.
inline std::string debug_value(double v) { return debug(v); }
inline std::string debug_value(float v) { return debug(v); }
inline std::string debug_value(std::string_view v) { return rxbench::quoted(v); }
inline std::string debug_value(const std::string& v) { return rxbench::quoted(std::string_view(v)); }
inline std::string debug_value(bool v) { return v ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string debug_value(T v) {
  return fmt::format("{}", v);
}

// Some(21.5) / None.
template <class T>
std::string some(const std::optional<T>& v) {
  return v ? "Some(" + debug_value(*v) + ")" : std::string("None");
}

// (1445.0, 1275.0)
template <class A, class B>
std::string pair_text(const A& a, const B& b) {
  return "(" + debug_value(a) + ", " + debug_value(b) + ")";
}

// 2.731s, 1s, 1.5ms, 1µs, 12ns: the largest unit that is at least one, every significant digit.
std::string duration_text(std::chrono::nanoseconds d);

// The "{:>6.1}s" prefix of the live trace lines, e.g. "  12.3s".
std::string elapsed_prefix(double seconds);

// Seconds since construction, for elapsed prefixes and timings.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const;
  std::chrono::nanoseconds elapsed() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Compact JSON text of body[key], "null" when body is no object or lacks the key.
std::string member_text(const util::Json& body, std::string_view key);

}  // namespace corvid::rxbench

template <>
struct fmt::formatter<corvid::rxbench::Num> {
  char fill = ' ';
  char align = '>';
  bool plus = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  bool debug = false;

  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    const auto end = ctx.end();
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
    if (it != end && it + 1 != end && *it != '}' && is_align(*(it + 1))) {
      fill = *it;
      align = *(it + 1);
      it += 2;
    } else if (it != end && is_align(*it)) {
      align = *it++;
    }
    if (it != end && *it == '+') {
      plus = true;
      ++it;
    }
    if (it != end && *it == '0') {
      zero = true;
      ++it;
    }
    while (it != end && *it >= '0' && *it <= '9') {
      width = width * 10 + (*it++ - '0');
    }
    if (it != end && *it == '.') {
      ++it;
      precision = 0;
      bool any = false;
      while (it != end && *it >= '0' && *it <= '9') {
        precision = precision * 10 + (*it++ - '0');
        any = true;
      }
      if (!any) {
        throw format_error("missing precision");
      }
    }
    if (it != end && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != end && *it != '}') {
      throw format_error("invalid format for a number");
    }
    return it;
  }

  template <class FormatContext>
  auto format(const corvid::rxbench::Num& n, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", render(n));
  }

  std::string render(const corvid::rxbench::Num& n) const;
};
