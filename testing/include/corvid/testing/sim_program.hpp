#pragma once
// The frame of a simulated-receiver program (kiwisim, owrxsim): its audio file, its log on stderr,
// its failures, and serving until a stop signal. Library corvid_sim_program.
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/stop_signals.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvid::testing {

// "<program>: <why>" on stderr; the exit status 1.
int sim_fail(std::string_view program, std::string_view why);

// The audio of a WAV file to play; failures read "wav: <reason>".
std::expected<rxbench::WavAudio, std::string> sim_wav(std::string_view path);

// Log lines "<program> <seconds since this call>s <line>" on stderr.
std::function<void(std::string_view)> sim_stderr_log(std::string program);

// Blocks the stop signals, runs `start` (which builds the simulator, says where it listens and
// returns what keeps it alive) and serves until a stop signal comes; the exit status.
template <class Start>
int serve_until_stopped(std::string_view program, uint16_t port, Start start) {
  StopSignals stop_signals;
  try {
    const auto running = start();
    stop_signals.wait();
    fmt::print(stderr, "{}: stopping\n", program);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: cannot serve on 127.0.0.1:{}: {}\n", program, port, e.what());
    return 1;
  }
  return 0;
}

}  // namespace corvid::testing
