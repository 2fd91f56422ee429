#pragma once
// What every command shares: exit statuses, failure reports, and the file-decoding steps (read the
// WAV, print the preamble, feed the samples chunk by chunk with their time stamps).
#include "corvid/rxbench/args.hpp"
#include "corvid/rxbench/files.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvid::rxbench {

// The exit statuses (the README lists them with the commands): done; failed (a file, the
// connection, a probe); the command line was refused; and 128 + n when signal n ended a listening.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints "<context>: <reason>" on stderr and returns kExitFailure, e.g.
// `return fail("write pgm", written.error());`
int fail(std::string_view context, std::string_view reason);

// The WAV input of a file command, read while it is decoded so that memory stays flat whatever
// its length: the file named, or standard input for "-" (a pipe, `sox in.flac -t wav - | ...`).
class WavInput {
 public:
  // Parses the header; nullopt after printing "wav: <reason> (<name>)".
  static std::optional<WavInput> open(const std::string& path);

  // The path as typed, or "standard input".
  const std::string& name() const { return name_; }
  const audio::WavInfo& info() const { return reader_.info(); }
  uint32_t rate() const { return reader_.info().rate; }

  // Calls fn(chunk, t) for consecutive chunks of `chunk` mono samples (the last one shorter), t
  // being the samples fed before the chunk divided by the rate, while a progress bar runs on a
  // terminal (see progress.hpp). False after printing "wav: <reason> (<name>)" when the input
  // fails part way. A chunk size of 0 feeds nothing.
  bool feed(std::size_t chunk, const std::function<void(std::span<const float>, double)>& fn);

  uint64_t frames_read() const { return reader_.frames_read(); }

 private:
  WavInput(std::string name, audio::WavReader reader) : name_(std::move(name)), reader_(std::move(reader)) {}

  std::string name_;
  audio::WavReader reader_;
};

// The input named by argument `index`; nullopt after saying that the argument is missing or why
// the input cannot be read.
std::optional<WavInput> open_wav_arg(const Args& args, std::size_t index);

// "<n> samples at <rate> Hz (<seconds> s)", or "stream at <rate> Hz" when the length is not known
// beforehand, followed by ", <c> channels mixed to mono" for more than one channel.
std::string preamble_text(const WavInput& input);
void print_preamble(const WavInput& input);

// Checks before the decoding that `path` can be written: its folder exists and takes files, and
// the path is no folder nor a file that may not be replaced. The failure names the path.
std::expected<void, std::string> check_output_path(const std::string& path);

// The whole file decoded, or nullopt after printing "wav: <reason> (<path>)".
std::optional<WavAudio> load_wav(const std::string& path);

// The WAV file named by argument `index`, decoded; nullopt after saying that the argument is
// missing or printing "wav: <reason> (<path>)".
std::optional<WavAudio> load_wav_arg(const Args& args, std::size_t index);

// Seconds of audio: count / rate (inf with no rate, NaN with neither samples nor rate).
double duration_seconds(const WavAudio& audio);

// "<n> samples at <rate> Hz (<seconds with one decimal> s)", without the line end.
std::string preamble_text(const WavAudio& audio);
void print_preamble(const WavAudio& audio);  // the text above and "\n", to stderr

// Flushes stdout, then prints "<n> decodes in <time since started>" on stderr.
void print_decode_count(std::size_t decodes, std::chrono::steady_clock::time_point started);

inline constexpr std::size_t kChunk = 1024;

// Calls fn(chunk, t) for consecutive chunks of `chunk` samples (the last one shorter), t being the
// samples fed before the chunk divided by the rate. A chunk size of 0 feeds nothing.
template <class Fn>
void feed_chunks(std::span<const float> samples, uint32_t rate, std::size_t chunk, Fn&& fn) {
  if (chunk == 0) {
    return;
  }
  for (std::size_t fed = 0; fed < samples.size(); fed += chunk) {
    const auto n = samples.size() - fed < chunk ? samples.size() - fed : chunk;
    fn(samples.subspan(fed, n), static_cast<double>(fed) / static_cast<double>(rate));
  }
}

}  // namespace corvid::rxbench
