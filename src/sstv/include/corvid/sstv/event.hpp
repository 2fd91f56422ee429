#pragma once
// What the picture decoders (SSTV and weather fax) hand out: a picture starts, rows arrive one by
// one, the picture ends. The audio chain turns each one into an "rx:sstv" event.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace corvid::sstv {

struct SstvEvent {
  // A new picture: its mode name ("Martin 1", ..., "FAX") and size in pixels.
  struct Start {
    std::string mode;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Start&) const = default;
  };
  // One finished row: 3 x width bytes, red, green, blue per pixel; y counts from 0.
  struct Line {
    std::vector<uint8_t> rgb;
    std::string mode;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t y = 0;
    bool operator==(const Line&) const = default;
  };
  // The picture ended; rows is one more than the highest row index handed out (0 if none).
  struct Done {
    std::string mode;
    uint32_t rows = 0;
    bool operator==(const Done&) const = default;
  };

  std::variant<Start, Line, Done> kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  bool operator==(const SstvEvent&) const = default;
};

}  // namespace corvid::sstv
