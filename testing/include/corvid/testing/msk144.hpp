#pragma once
// MSK144 test signals: 77-bit messages to 144-bit frames and MSK audio pings.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvid::testing {

using Msk144Bits = std::array<uint8_t, 77>;
using Msk144Frame = std::array<uint8_t, 144>;

// Sync word, 48 code bits, sync word, 80 code bits; the code word is the message, its CRC and
// 38 parity bits.
Msk144Frame msk144_frame(const Msk144Bits& message);

// The frame of 90 information bits as given (message and CRC, even a wrong CRC) with their parity.
Msk144Frame msk144_frame_from_info(const std::array<uint8_t, 90>& info);

// The MSK tone of every bit transition (1 = upper tone), as the reference encoder prints them.
std::array<uint8_t, 144> msk144_tones(const Msk144Frame& frame);

// The inverse: the frame whose tones these are (the frame starts with a 0 bit).
Msk144Frame msk144_frame_from_tones(const std::array<uint8_t, 144>& tones);

// The message bits carried by a frame.
Msk144Bits msk144_message(const Msk144Frame& frame);

struct Msk144Ping {
  double freq_hz = 1500.0;  // carrier
  double start_s = 0.0;
  double seconds = 0.2;     // length of the ping; frames repeat back to back
  double amplitude = 0.1;
};

// Adds a ping to `audio` at `rate` (parts beyond its end are cut off).
void add_msk144(std::vector<float>& audio, double rate, const Msk144Frame& frame,
                const Msk144Ping& ping);

}  // namespace corvid::testing
