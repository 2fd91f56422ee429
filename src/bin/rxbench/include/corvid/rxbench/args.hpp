#pragma once
// Positional arguments of rxbench. The bench has no options: every command reads its arguments by
// fixed position, and an argument that is absent or empty ("") takes its default, so a script can
// skip a middle argument. An argument that is given but cannot be used (a number that does not
// parse or lies outside its range, a missing required one) is refused: the accessor throws
// UsageError, which the dispatcher prints with the command's usage line (exit status 2).
//
// Besides the positional ones a command may take words of the form key=value wherever they stand
// ("then=7100:usb:10"); `take` removes such a word before the positions are read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::rxbench {

// A command line that cannot be run as typed; what() says which argument and why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict number parsers. Integers: decimal digits with an optional leading "+" (and "-" for the
// signed types), nothing else, not even spaces; a value out of the type's range does not parse.
// Floats: [+-]digits[.digits][(e|E)[+-]digits] (".5" and "5." too); "inf", "nan", hex and values
// beyond the type's range (either way) do not parse.
std::optional<uint16_t> parse_u16(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<int32_t> parse_i32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// The ranges the accessors below hold arguments to.
inline constexpr double kMaxKhz = 2'000'000.0;  // frequencies, 0 ... 2 GHz
inline constexpr int32_t kMaxCutHz = 24'000;    // passband edges and audio frequencies, ±24 kHz

class Args {
 public:
  // `argv` as the process got it: the program name at index 0, the command word (or the host of
  // the listening form) at index 1.
  explicit Args(std::vector<std::string> argv);
  Args(int argc, const char* const* argv);

  std::size_t size() const { return argv_.size(); }
  bool has(std::size_t index) const { return index < argv_.size(); }
  // Present and not empty: the user chose a value.
  bool given(std::size_t index) const { return has(index) && !argv_[index].empty(); }
  std::optional<std::string_view> at(std::size_t index) const;

  // As typed when present (even empty), else the fallback.
  std::string str(std::size_t index, std::string_view fallback) const;
  // As typed when given, else the fallback (for words such as a mode, where "" is no value).
  std::string word_or(std::size_t index, std::string_view fallback) const;

  // Numbers: the fallback when not given, else the parsed value, or UsageError naming the
  // argument by `what` (or by its position when `what` is empty).
  uint16_t u16(std::size_t index, uint16_t fallback, std::string_view what = {}) const;
  uint64_t u64(std::size_t index, uint64_t fallback, std::string_view what = {}) const;
  int32_t i32(std::size_t index, int32_t fallback, std::string_view what = {}) const;
  double f64(std::size_t index, double fallback, std::string_view what = {}) const;
  float f32(std::size_t index, float fallback, std::string_view what = {}) const;

  // The same with the ranges of what they are: a port 1 ... 65535; a frequency 0 ... kMaxKhz; a
  // passband edge or an audio frequency within ±kMaxCutHz; whole seconds from 0.
  uint16_t port(std::size_t index, uint16_t fallback) const;
  double khz(std::size_t index, double fallback) const;
  int32_t cut_hz(std::size_t index, int32_t fallback, std::string_view what) const;
  float audio_hz(std::size_t index, float fallback, std::string_view what) const;
  uint64_t seconds(std::size_t index, uint64_t fallback) const;

  // The argument at `index`; UsageError saying that the command needs `what` (e.g. "WAV file")
  // when it is absent. (It returns an optional for the callers that test it.)
  std::optional<std::string> require(std::size_t index, std::string_view what) const;

  // Takes the word "<key>=..." out of the arguments after the command word and gives what follows
  // the "=", wherever the word stood; nothing when there is none, UsageError when there are two.
  std::optional<std::string> take(std::string_view key);

  // Set by the dispatcher so that messages can name the command and show its usage line.
  void set_command(std::string_view word, std::string_view usage);
  std::string_view word() const { return word_; }
  std::string_view usage() const { return usage_; }

  // "rxbench <word>: <problem>" as a UsageError for this command.
  [[noreturn]] void refuse(std::string_view problem) const;

 private:
  std::string name_of(std::size_t index, std::string_view what) const;

  std::vector<std::string> argv_;
  std::string word_;
  std::string usage_;
};

}  // namespace corvid::rxbench
