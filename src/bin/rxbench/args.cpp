#include "corvid/rxbench/args.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace corvid::rxbench {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

template <class T>
std::optional<T> parse_int(std::string_view text) {
  static_assert(!std::numeric_limits<T>::is_signed || sizeof(T) <= 4, "magnitude would overflow");
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    if (negative && !std::numeric_limits<T>::is_signed) {
      return std::nullopt;  // even "-0" is not an unsigned number
    }
    text.remove_prefix(1);
  }
  if (!all_digits(text)) {
    return std::nullopt;
  }
  // Parse the magnitude as unsigned 64 bits, then range-check for T (keeps "-2147483648" valid).
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  if (negative) {
    const auto limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (magnitude > limit) {
      return std::nullopt;
    }
    return static_cast<T>(-static_cast<int64_t>(magnitude));
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(magnitude);
}

// [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits]
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    ++i;
    ++mantissa_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++exponent_digits;
    }
    if (exponent_digits == 0) {
      return false;
    }
  }
  return i == s.size();
}

template <class T>
std::optional<T> parse_float(std::string_view text) {
  if (!is_decimal(text)) {
    return std::nullopt;
  }
  if (text.front() == '+') {
    text.remove_prefix(1);  // from_chars takes no plus sign
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest tiny value or zero; overflow is not a usable number.
    const std::string copy(text);
    const long double wide = std::strtold(copy.c_str(), nullptr);
    if (std::isinf(wide) || std::fabs(wide) > static_cast<long double>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(wide);
  }
  if (ec != std::errc{} || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<uint16_t> parse_u16(std::string_view text) { return parse_int<uint16_t>(text); }
std::optional<uint64_t> parse_u64(std::string_view text) { return parse_int<uint64_t>(text); }
std::optional<int32_t> parse_i32(std::string_view text) { return parse_int<int32_t>(text); }
std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

Args::Args(std::vector<std::string> argv) : argv_(std::move(argv)) {}

Args::Args(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    argv_.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
}

std::optional<std::string_view> Args::at(std::size_t index) const {
  if (index >= argv_.size()) {
    return std::nullopt;
  }
  return std::string_view(argv_[index]);
}

std::string Args::str(std::size_t index, std::string_view fallback) const {
  return std::string(at(index).value_or(fallback));
}

namespace {

template <class T, class Parse>
T parsed_or(std::optional<std::string_view> text, T fallback, Parse parse) {
  return text ? parse(*text).value_or(fallback) : fallback;
}

}  // namespace

uint16_t Args::u16(std::size_t index, uint16_t fallback) const {
  return parsed_or(at(index), fallback, parse_u16);
}
uint64_t Args::u64(std::size_t index, uint64_t fallback) const {
  return parsed_or(at(index), fallback, parse_u64);
}
int32_t Args::i32(std::size_t index, int32_t fallback) const {
  return parsed_or(at(index), fallback, parse_i32);
}
double Args::f64(std::size_t index, double fallback) const {
  return parsed_or(at(index), fallback, parse_f64);
}
float Args::f32(std::size_t index, float fallback) const {
  return parsed_or(at(index), fallback, parse_f32);
}

std::optional<std::string> Args::require(std::size_t index, std::string_view what) const {
  if (auto a = at(index)) {
    return std::string(*a);
  }
  fmt::print(stderr, "rxbench {}: missing argument: {}\nusage: rxbench {} {}\n", word_, what, word_,
             usage_);
  return std::nullopt;
}

void Args::set_command(std::string_view word, std::string_view usage) {
  word_ = word;
  usage_ = usage;
}

}  // namespace corvid::rxbench
