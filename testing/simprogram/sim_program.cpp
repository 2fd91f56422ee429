/*
 * Shared parts of command-line simulators: reporting a failure, loading a WAV file and logging
 * with a time stamp.
 */
#include "corvid/testing/sim_program.hpp"

#include <chrono>

namespace corvid::testing {

// Returns the exit code, so that main can return the call itself.
int sim_fail(std::string_view program, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", program, why);
  return 1;
}

std::expected<rxbench::WavAudio, std::string> sim_wav(std::string_view path) {
  const auto bytes = rxbench::read_file(std::string(path));
  if (!bytes) return std::unexpected(fmt::format("wav: {}", bytes.error()));
  auto wav = rxbench::read_wav(*bytes);
  if (!wav) return std::unexpected(fmt::format("wav: {}", wav.error()));
  // Rejected here so that callers can divide by the rate and rely on at least one sample.
  if (wav->rate == 0 || wav->samples.empty()) return std::unexpected("wav: no audio in the file");
  return wav;
}

std::function<void(std::string_view)> sim_stderr_log(std::string program) {
  // Taken when the logger is made, so the printed seconds count from then, not from the first
  // line.
  const auto start = std::chrono::steady_clock::now();
  return [start, program = std::move(program)](std::string_view line) {
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    fmt::print(stderr, "{} {:6.1f}s {}\n", program, t.count(), line);
  };
}

}  // namespace corvid::testing
