/*
 * Turns command-line words into typed values, or ends in a thrown UsageError that says what was
 * expected. The typed getters go through number_or, which hands back the fallback for an argument
 * not given and otherwise parses its text; getters with limits then pass the result to within.
 * Failures meet in refuse, which puts the command word from set_command in front. Because take
 * removes the key=value words it finds and so shifts later indexes, it has to run after
 * set_command and before positional arguments behind such words are read.
 */
#include "corvid/rxbench/args.hpp"

#include "corvid/rxbench/text.hpp"
#include "corvid/util/text.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace corvid::rxbench {
namespace {

// Parses at the width util returns and then narrows, so a number too large for T is refused
// instead of wrapping: "65536" gives nothing for uint16_t, where a bare cast would make it 0.
template <class T>
std::optional<T> parse_int(std::string_view text) {
  if constexpr (std::numeric_limits<T>::is_signed) {
    const auto value = util::parse_signed(text);
    if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) {
      return std::nullopt;
    }
    return static_cast<T>(*value);
  } else {
    const auto value = util::parse_unsigned(text);
    if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*value);
  }
}

bool starts_number(char c) { return (c >= '0' && c <= '9') || c == '.'; }

template <class T>
std::optional<T> parse_float(std::string_view text) {
  // The number itself is util's; a leading "+" is allowed here, and only finite values count
  // (the parser also reads "inf" and "nan", which no argument means).
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // After a removed "+" a "-" is not stripped as well, so "+-5" still starts with a sign here and
  // is refused, while "-5" passes.
  const std::string_view unsigned_part = !plus && text.starts_with('-') ? text.substr(1) : text;
  if (unsigned_part.empty() || !starts_number(unsigned_part.front())) return std::nullopt;
  const auto value = util::parse_double(text);
  // The range is checked before the cast, because converting a double beyond the range of float is
  // undefined: "1e39" is refused for float but fine for double.
  if (!value || !std::isfinite(*value) ||
      std::fabs(*value) > static_cast<double>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(*value);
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

// The view points into argv_, so it must not be kept across a call to take, which erases elements.
std::optional<std::string_view> Args::at(std::size_t index) const {
  if (index >= argv_.size()) {
    return std::nullopt;
  }
  return std::string_view(argv_[index]);
}

std::string Args::str(std::size_t index, std::string_view fallback) const {
  return std::string(at(index).value_or(fallback));
}

std::string Args::word_or(std::size_t index, std::string_view fallback) const {
  return given(index) ? argv_[index] : std::string(fallback);
}

std::string Args::name_of(std::size_t index, std::string_view what) const {
  return what.empty() ? fmt::format("argument {}", index) : std::string(what);
}

// Both branches throw, and number_or and require rely on that: they end in this call with no value
// to return.
void Args::refuse(std::string_view problem) const {
  throw UsageError(word_.empty() ? fmt::format("rxbench: {}", problem)
                                 : fmt::format("rxbench {}: {}", word_, problem));
}

namespace {

// The parsed argument, the fallback when it is not given, or a refusal saying what was expected.
template <class T, class Parse>
T number_or(const Args& args, std::size_t index, T fallback, Parse parse, std::string_view name,
            std::string_view expected) {
  // The fallback is returned as it is, without parsing or a range check.
  if (!args.given(index)) return fallback;
  const std::string_view text = *args.at(index);
  if (const auto value = parse(text)) return *value;
  args.refuse(fmt::format("{}: {} is not {}", name, quoted(text), expected));
}

// Both limits are allowed values. The message quotes the argument's own text through at(index), so
// callers make sure the argument was given before they call this.
template <class T>
T within(const Args& args, std::size_t index, T value, T low, T high, std::string_view name,
         std::string_view expected) {
  if (value < low || value > high) {
    args.refuse(fmt::format("{}: {} is not {}", name, quoted(*args.at(index)), expected));
  }
  return value;
}

}  // namespace

uint16_t Args::u16(std::size_t index, uint16_t fallback, std::string_view what) const {
  return number_or(*this, index, fallback, parse_u16, name_of(index, what), "a whole number from 0 to 65535");
}
uint64_t Args::u64(std::size_t index, uint64_t fallback, std::string_view what) const {
  return number_or(*this, index, fallback, parse_u64, name_of(index, what), "a whole number from 0");
}
int32_t Args::i32(std::size_t index, int32_t fallback, std::string_view what) const {
  return number_or(*this, index, fallback, parse_i32, name_of(index, what), "a whole number");
}
double Args::f64(std::size_t index, double fallback, std::string_view what) const {
  return number_or(*this, index, fallback, parse_f64, name_of(index, what), "a decimal number");
}
float Args::f32(std::size_t index, float fallback, std::string_view what) const {
  return number_or(*this, index, fallback, parse_f32, name_of(index, what), "a decimal number");
}

// Zero and too large fail at different steps with the same wording: "70000" does not fit
// parse_u16, "0" parses and is then refused by within.
uint16_t Args::port(std::size_t index, uint16_t fallback) const {
  constexpr std::string_view kExpected = "a port from 1 to 65535";
  const uint16_t port = number_or(*this, index, fallback, parse_u16, "port", kExpected);
  // T is spelled out because the literals 1 and 65535 are int and would clash with the uint16_t
  // value in deduction.
  return given(index) ? within<uint16_t>(*this, index, port, 1, 65535, "port", kExpected) : port;
}

double Args::khz(std::size_t index, double fallback) const {
  const auto expected = fmt::format("a frequency from 0 to {:.0f} kHz", kMaxKhz);
  const double khz = number_or(*this, index, fallback, parse_f64, "frequency", expected);
  return given(index) ? within(*this, index, khz, 0.0, kMaxKhz, "frequency", expected) : khz;
}

int32_t Args::cut_hz(std::size_t index, int32_t fallback, std::string_view what) const {
  const auto expected = fmt::format("a whole number of Hz from -{0} to {0}", kMaxCutHz);
  const int32_t hz = number_or(*this, index, fallback, parse_i32, what, expected);
  return given(index) ? within(*this, index, hz, -kMaxCutHz, kMaxCutHz, what, expected) : hz;
}

float Args::audio_hz(std::size_t index, float fallback, std::string_view what) const {
  const auto expected = fmt::format("a frequency from -{0} to {0} Hz", kMaxCutHz);
  const float hz = number_or(*this, index, fallback, parse_f32, what, expected);
  constexpr auto kMax = static_cast<float>(kMaxCutHz);
  return given(index) ? within(*this, index, hz, -kMax, kMax, what, expected) : hz;
}

uint64_t Args::seconds(std::size_t index, uint64_t fallback) const {
  return number_or(*this, index, fallback, parse_u64, "seconds", "a whole number of seconds from 0");
}

// The result holds a value whenever this returns, as a missing argument throws; an empty one
// counts as present.
std::optional<std::string> Args::require(std::size_t index, std::string_view what) const {
  if (auto a = at(index)) {
    return std::string(*a);
  }
  refuse(fmt::format("missing argument: {}", what));
}

// With argv "rxbench ft8 rate=5 x" and the command set, take("rate") gives "5" and moves "x" from
// index 3 to 2. A bare "rate=" gives an empty string, distinct from no value.
std::optional<std::string> Args::take(std::string_view key) {
  const std::string prefix = fmt::format("{}=", key);
  // The command word (index 1) is no argument of its command; the listening form has none.
  const std::size_t first = word_.empty() ? 1 : 2;
  std::optional<std::string> value;
  for (std::size_t i = first; i < argv_.size();) {
    if (!argv_[i].starts_with(prefix)) {
      ++i;
      continue;
    }
    if (value) refuse(fmt::format("{}= given twice", key));
    value = argv_[i].substr(prefix.size());
    // i stays put, since the next element has moved into this slot.
    argv_.erase(argv_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return value;
}

void Args::set_command(std::string_view word, std::string_view usage) {
  word_ = word;
  usage_ = usage;
}

}  // namespace corvid::rxbench
