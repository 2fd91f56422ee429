#pragma once
// FT8/FT4 decoding of whole slots and rendering of 77-bit payloads, safe to call from any thread.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvid::ft8 {

struct Ft8Decode {
  std::string text;
  float snr = 0.0f;   // dB in 2500 Hz
  float dt = 0.0f;    // s, relative to the nominal start 0.5 s into the slot
  float freq = 0.0f;  // Hz of the lowest tone
  int32_t score = 0;
};

// Serialises every use of the kit and of the call-sign table in the process.
extern std::mutex DECODER_LOCK;

// Decodes one slot (15 s FT8 or 7.5 s FT4 of audio starting at the slot boundary). At most 60
// results; never fails.
std::vector<Ft8Decode> decode(std::span<const float> samples, uint32_t sample_rate, bool ft4);

// Renders a 77-bit payload; nothing when the message type cannot be rendered. Call signs seen in
// full are remembered for later hashed references.
std::optional<std::string> unpack77(const std::array<uint8_t, 10>& payload);

}  // namespace corvid::ft8
