#pragma once
// The 77-bit FT8/FT4 message: text to bits and bits to text, with the call-sign hashes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvid::ft8::kit {

enum class HashType : int { k22 = 0, k12 = 1, k10 = 2 };

// How the message renderer reaches the caller's call-sign memory: `lookup` copies the call whose
// hash matches into call_out (at least 12 bytes) and returns non-zero when it knows one; `save`
// is handed every call sign rendered in full, with its 22-bit hash. Both get `context`, so that
// each caller can keep a memory of its own.
struct HashInterface {
  int (*lookup)(void* context, HashType type, uint32_t hash, char* call_out);
  void (*save)(void* context, const char* call, uint32_t hash22);
  void* context = nullptr;
};

// The hash of a call sign (at most 11 characters of " 0-9A-Z/"), `bits` wide (22, 12 or 10).
uint32_t call_hash(std::string_view call, int bits);

// Packs a message text into 77 bits (10 bytes, most significant bit first, the last three bits
// zero). Texts that fit no structured type become free text when they have at most 13 characters
// of the free-text alphabet; otherwise an error.
std::expected<void, std::string> pack_text(std::string_view text, uint8_t payload[10]);

// Whether a message has the shape of real traffic. Noise that slips through the CRC of a
// low-confidence decode lands mostly in the rarely used types (telemetry, the RTTY Roundup and
// EU VHF contest exchanges), in nonstandard calls spelt out in full (58 bits of almost any
// characters) and in call signs that no authority issues (no letter in their first two
// characters); weak real signals seldom do.
bool looks_like_traffic(const uint8_t payload[10]);

// Renders 77 bits as text. An error when the message type is unused or a field holds a value the
// protocol does not define.
std::expected<std::string, std::string> unpack_text(const uint8_t payload[10], const HashInterface* hashes);

}  // namespace corvid::ft8::kit
