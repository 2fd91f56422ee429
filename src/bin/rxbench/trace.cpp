/*
 * Keeps the instant from which program time is counted, and formats decodes and shortened text for
 * output. Without a call to mark_program_start, time runs from the first use of program_seconds.
 */
#include "corvid/rxbench/trace.hpp"

#include "corvid/rxbench/text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace corvid::rxbench {
namespace {

// Returned by reference so that mark_program_start can overwrite it.
std::chrono::steady_clock::time_point& start_instant() {
  static std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace

void mark_program_start() { start_instant() = std::chrono::steady_clock::now(); }

double program_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_instant()).count();
}

std::string decode_line(const receiver::RxDecode& d) {
  return fmt::format("{} {:+5.1} {:+4.2} {:6.1}  {}", d.utc, num(d.snr), num(d.dt), num(d.freq_hz),
                     d.text);
}

// Counts code points, not bytes: two of "Häß" are three bytes. The result points into `text` and
// must not outlive it.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Step over one lead byte and its continuation bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      ++i;
    }
  }
  return text.substr(0, i);
}

}  // namespace corvid::rxbench
