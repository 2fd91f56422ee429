#pragma once
// FT8/FT4 decoding of whole slots and rendering of 77-bit payloads, safe to call from any thread.
#include "corvid/dsp/rate_range.hpp"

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

// Sample rates the decoder works at. The searched band, 200 to 3000 Hz, must lie below half the
// rate; the flat interface carries rates as signed 32-bit integers.
inline constexpr dsp::RateRange kSampleRates{6000, 2147483647};
inline constexpr uint32_t kMinSampleRate = kSampleRates.lowest;
inline constexpr uint32_t kMaxSampleRate = kSampleRates.highest;

// Why `decode` refuses `sample_rate` ("FT8 decoding needs a sample rate from 6000 to 2147483647
// Hz, not 7 Hz"), or nothing when the rate is in the working range.
std::optional<std::string> rate_error(uint32_t sample_rate, bool ft4);

// Decodes one slot (15 s FT8 or 7.5 s FT4 of audio starting at the slot boundary). At most 60
// results; never fails. A rate outside the working range (see rate_error) gives no result.
std::vector<Ft8Decode> decode(std::span<const float> samples, uint32_t sample_rate, bool ft4);

// Renders a 77-bit payload; nothing when the message type cannot be rendered. Call signs seen in
// full are remembered for later hashed references.
std::optional<std::string> unpack77(const std::array<uint8_t, 10>& payload);

}  // namespace corvid::ft8
