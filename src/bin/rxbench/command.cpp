/*
 * Helpers that commands share for reading WAV input, describing it, checking an output path and
 * reporting errors and totals. WavInput reads a file or standard input block by block and hands
 * each block to a callback, while load_wav takes a whole file into memory. When a WAV cannot be
 * read, the reason is printed here and the caller gets an empty optional or false, so it has only
 * to stop. Preambles, errors and the decode count go to stderr, which leaves stdout to the
 * results.
 */
#include "corvid/rxbench/command.hpp"

#include "corvid/rxbench/text.hpp"
#include "progress.hpp"

#include <fmt/core.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace corvid::rxbench {

// Gives back the failure status, so a command can print its reason and end in one return
// statement.
int fail(std::string_view context, std::string_view reason) {
  fmt::print(stderr, "{}: {}\n", context, reason);
  return kExitFailure;
}

namespace {

constexpr std::string_view kStandardInput = "-";

// The nullopt_t result converts to any empty optional, so an opener can report and return in one
// statement.
std::nullopt_t wav_failed(std::string_view reason, std::string_view name) {
  // The name follows the reason so that the line still starts "wav: <reason>".
  fail("wav", fmt::format("{} ({})", reason, name));
  return std::nullopt;
}

std::string channels_note(uint16_t channels) {
  return channels > 1 ? fmt::format(", {} channels mixed to mono", channels) : std::string();
}

}  // namespace

// Only an exact "-" means standard input; any other text is opened as a path. The name is kept in
// the object because a later read error in feed must still tell which input failed.
std::optional<WavInput> WavInput::open(const std::string& path) {
  if (path == kStandardInput) {
    const std::string name = "standard input";
    auto source = audio::descriptor_source(STDIN_FILENO, false);
    if (!source) return wav_failed(source.error(), name);
    auto reader = audio::WavReader::open(std::move(*source));
    if (!reader) return wav_failed(reader.error(), name);
    return WavInput(name, std::move(*reader));
  }
  auto reader = audio::WavReader::open_file(path);
  if (!reader) return wav_failed(reader.error(), path);
  return WavInput(path, std::move(*reader));
}

// Calls fn with each block and the time of its first frame in seconds, and returns false only when
// a read fails; blocks already passed to fn are not taken back. A chunk of 0 succeeds without
// reading.
bool WavInput::feed(std::size_t chunk, const std::function<void(std::span<const float>, double)>& fn) {
  if (chunk == 0) return true;
  Progress progress(rate(), info().frames);
  for (;;) {
    // Taken before the read, since frames_read moves on with it: with 24000 frames read at 12000
    // Hz, the next block starts at 2.0 s.
    const uint64_t fed = frames_read();
    const auto block = reader_.read(chunk);
    if (!block) {
      hide_progress();
      wav_failed(block.error(), name_);
      return false;
    }
    // An empty block marks the end of the input, not an error.
    if (block->empty()) return true;
    fn(*block, static_cast<double>(fed) / static_cast<double>(rate()));
    progress.update(frames_read());
  }
}

std::optional<WavInput> open_wav_arg(const Args& args, std::size_t index) {
  const auto path = args.require(index, "WAV file");
  return path ? WavInput::open(*path) : std::nullopt;
}

std::string preamble_text(const WavInput& input) {
  const auto& info = input.info();
  // A stream may not tell its length, so neither a sample count nor a duration can be given.
  if (!info.frames) return fmt::format("stream at {} Hz{}", info.rate, channels_note(info.channels));
  const auto frames = *info.frames;
  return fmt::format("{} samples at {} Hz ({:.1} s){}", frames, info.rate,
                     num(static_cast<double>(frames) / static_cast<double>(info.rate)), channels_note(info.channels));
}

void print_preamble(const WavInput& input) { fmt::print(stderr, "{}\n", preamble_text(input)); }

// Finds out whether a file could be written at this path without creating or changing anything, so
// a command can refuse before it does its work. A target that does not exist yet passes if its
// folder allows it.
std::expected<void, std::string> check_output_path(const std::string& path) {
  const auto named = [&](int err) { return std::unexpected(fmt::format("{} ({})", std::strerror(err), path)); };
  const std::filesystem::path target(path);
  // A bare name such as "out.wav" has no parent path and belongs to the current folder.
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::error_code ec;
  const auto folder_status = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(folder_status)) return named(ENOENT);
  if (!std::filesystem::is_directory(folder_status)) return named(ENOTDIR);
  // Creating an entry in a folder takes both write and search permission on it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return named(errno);
  const auto status = std::filesystem::status(target, ec);
  if (std::filesystem::is_directory(status)) return named(EISDIR);
  if (std::filesystem::exists(status) && ::access(path.c_str(), W_OK) != 0) return named(errno);
  return {};
}

// Unlike WavInput::open, this gives "-" no special meaning.
std::optional<WavAudio> load_wav(const std::string& path) {
  // The name follows the reason so that the line still starts "wav: <reason>", and tells which
  // file it was when a script runs several.
  const auto failed = [&](std::string_view reason) {
    fail("wav", fmt::format("{} ({})", reason, path));
    return std::nullopt;
  };
  const auto bytes = read_file(path);
  if (!bytes) {
    return failed(bytes.error());
  }
  auto audio = read_wav(*bytes);
  if (!audio) {
    return failed(audio.error());
  }
  return std::move(*audio);
}

std::optional<WavAudio> load_wav_arg(const Args& args, std::size_t index) {
  const auto path = args.require(index, "WAV file");
  return path ? load_wav(*path) : std::nullopt;
}

double duration_seconds(const WavAudio& audio) {
  return static_cast<double>(audio.samples.size()) / static_cast<double>(audio.rate);
}

std::string preamble_text(const WavAudio& audio) {
  return fmt::format("{} samples at {} Hz ({:.1} s){}", audio.samples.size(), audio.rate,
                     num(duration_seconds(audio)), channels_note(audio.channels));
}

void print_preamble(const WavAudio& audio) { fmt::print(stderr, "{}\n", preamble_text(audio)); }

// The elapsed time is taken first, so the flush below does not count towards it.
void print_decode_count(std::size_t decodes, std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The results on stdout come before the summary when both streams go to one terminal.
  std::fflush(stdout);
  fmt::print(stderr, "{} decodes in {}\n", decodes,
             duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
}

}  // namespace corvid::rxbench
