#pragma once
// FT8/FT4 transmit side: message text -> 77-bit payload -> channel tones -> GFSK audio. Used by the
// tests, the benchmarks and the demo receiver, and useful to anyone building a transmitter.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::ft8 {

enum class Protocol { Ft8, Ft4 };

using Payload = std::array<uint8_t, 10>;

// Symbol period in seconds (FT8 0.16 s, FT4 0.048 s); tone spacing is its inverse.
double symbol_period(Protocol protocol);
// Number of channel symbols (79 or 105).
int symbol_count(Protocol protocol);
// Slot length in seconds (15 or 7.5).
double slot_seconds(Protocol protocol);

// Packs a message text (upper-cased first) into 77 bits, most significant bit first.
std::expected<Payload, std::string> pack77(std::string_view text);

// Channel tones of a payload: 79 (FT8) or 105 (FT4) values, each 0..7 (FT8) or 0..3 (FT4).
std::vector<uint8_t> payload_tones(const Payload& payload, Protocol protocol);

// pack77 followed by payload_tones.
std::expected<std::vector<uint8_t>, std::string> message_tones(std::string_view text, Protocol protocol);

// The 22/12/10-bit hash of a call sign, as carried in hashed-call fields.
uint32_t call_hash(std::string_view call, int bits);

// Adds a GFSK signal of the given tones to `audio` (sample rate `rate`): lowest tone at `freq_hz`,
// first symbol starting `start_s` seconds after sample 0, peak amplitude `amplitude`. The buffer
// grows when the signal runs past its end; samples before 0 are dropped.
void add_signal(std::vector<float>& audio, double rate, std::span<const uint8_t> tones, Protocol protocol,
                double freq_hz, double start_s, double amplitude);

}  // namespace corvid::ft8
