#pragma once
// Positional arguments of rxbench. The bench has no options: every command reads its arguments by
// fixed position, and an argument that is absent or does not parse quietly takes its default, so a
// script can pass "" or "-" to mean "the default" for a middle argument.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::rxbench {

// Strict number parsers. Integers: decimal digits with an optional leading "+" (and "-" for the
// signed types), nothing else, not even spaces; a value out of the type's range does not parse.
// Floats: [+-]digits[.digits][(e|E)[+-]digits] (".5" and "5." too); "inf", "nan", hex and values
// that overflow the type do not parse.
std::optional<uint16_t> parse_u16(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<int32_t> parse_i32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

class Args {
 public:
  // `argv` as the process got it: the program name at index 0, the command word (or the host of
  // the listening form) at index 1.
  explicit Args(std::vector<std::string> argv);
  Args(int argc, const char* const* argv);

  std::size_t size() const { return argv_.size(); }
  bool has(std::size_t index) const { return index < argv_.size(); }
  std::optional<std::string_view> at(std::size_t index) const;

  std::string str(std::size_t index, std::string_view fallback) const;
  uint16_t u16(std::size_t index, uint16_t fallback) const;
  uint64_t u64(std::size_t index, uint64_t fallback) const;
  int32_t i32(std::size_t index, int32_t fallback) const;
  double f64(std::size_t index, double fallback) const;
  float f32(std::size_t index, float fallback) const;

  // The argument at `index`, or nullopt after telling the user on stderr which argument (`what`,
  // e.g. "WAV file") the command word needs and how the command is used.
  std::optional<std::string> require(std::size_t index, std::string_view what) const;

  // Set by the dispatcher so that messages can name the command and show its usage line.
  void set_command(std::string_view word, std::string_view usage);
  std::string_view word() const { return word_; }
  std::string_view usage() const { return usage_; }

 private:
  std::vector<std::string> argv_;
  std::string word_;
  std::string usage_;
};

}  // namespace corvid::rxbench
