#pragma once
// Channel coding shared by FT8 and FT4: CRC-14, the LDPC code and the tone mapping. Bit arrays
// hold one bit (0 or 1) per byte.
#include <cstdint>
#include <vector>

#include "kit/tables.hpp"

namespace corvid::ft8::kit {

enum class Protocol { Ft8, Ft4 };

// The 77 message bits of a 10-byte payload.
void payload_bits(const uint8_t payload[10], uint8_t bits[77]);
void bits_payload(const uint8_t bits[77], uint8_t payload[10]);

// CRC-14 over 77 message bits (padded with five zeros, as the protocol computes it).
uint16_t crc14(const uint8_t bits[77]);

// 91 bits (message + CRC) -> 174-bit codeword.
void ldpc_encode(const uint8_t message91[91], uint8_t codeword[174]);

// True when every parity check holds.
bool ldpc_check(const uint8_t codeword[174]);

// Payload -> channel tones (79 for FT8, 105 for FT4), scrambling FT4's message bits first.
std::vector<uint8_t> payload_tones(const uint8_t payload[10], Protocol protocol);

// Codeword -> the data symbols' tones only (58 or 87).
void codeword_tones(const uint8_t codeword[174], Protocol protocol, std::vector<uint8_t>& tones);

}  // namespace corvid::ft8::kit
