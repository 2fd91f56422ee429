#include "corvid/rxbench/trace.hpp"

#include "corvid/rxbench/text.hpp"

#include <fmt/format.h>

#include <chrono>

namespace corvid::rxbench {
namespace {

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

std::optional<uint64_t> json_unsigned(const util::Json& body, std::string_view key) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  const auto it = body.find(key);
  if (it == body.end()) {
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    return it->get<uint64_t>();
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

std::string_view json_string(const util::Json& body, std::string_view key) {
  if (!body.is_object()) {
    return {};
  }
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    return {};
  }
  return it->get_ref<const std::string&>();
}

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
