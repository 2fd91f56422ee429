/*
 * Carries a payload through the channel code: message bits, CRC, parity bits, then tones with the
 * sync arrays put between the data blocks. payload_tones runs the whole chain, and the other
 * functions are its single steps or their checks and inverses, which the decoder uses too. Nothing
 * is kept between calls.
 */
#include "kit/codec.hpp"

#include <cstring>

namespace corvid::ft8::kit {

void payload_bits(const uint8_t payload[10], uint8_t bits[77]) {
  // The most significant bit comes first. Bit 76 is bit 3 of byte 9, so that byte's low three bits
  // are not read.
  for (int i = 0; i < 77; ++i) bits[i] = (payload[i / 8] >> (7 - i % 8)) & 1;
}

void bits_payload(const uint8_t bits[77], uint8_t payload[10]) {
  // Bits are only ORed in below, so the bytes must start at zero.
  std::memset(payload, 0, 10);
  for (int i = 0; i < 77; ++i)
    if (bits[i]) payload[i / 8] |= uint8_t(0x80 >> (i % 8));
}

uint16_t crc14(const uint8_t bits[77]) {
  constexpr uint32_t kPoly = 0x2757;
  uint32_t reg = 0;
  // 77 message bits, 5 zero bits of padding, then 14 zero bits to flush the register.
  for (int i = 0; i < 82 + 14; ++i) {
    uint32_t in = i < 77 ? bits[i] : 0;
    uint32_t top = (reg >> 13) & 1;
    reg = ((reg << 1) | in) & 0x3FFF;
    // The bit shifted out stands for the polynomial's x^14 term, which kPoly leaves out. An
    // all-zero message gives CRC 0, which is why crc_ok rejects the all-zero codeword separately.
    if (top) reg ^= kPoly;
  }
  return uint16_t(reg);
}

void ldpc_encode(const uint8_t message91[91], uint8_t codeword[174]) {
  std::memcpy(codeword, message91, 91);
  for (int k = 0; k < kM; ++k) {
    uint8_t p = 0;
    for (int i = 0; i < 91; ++i)
      if ((kGenerator[k][i / 8] >> (7 - i % 8)) & 1) p ^= message91[i];
    codeword[91 + k] = p;
  }
}

bool ldpc_check(const uint8_t codeword[174]) {
  for (int r = 0; r < kM; ++r) {
    uint8_t x = 0;
    // Entries count codeword bits from 1, and a 0 ends a row with fewer than seven.
    for (int j = 0; j < 7 && kParityChecks[r][j]; ++j) x ^= codeword[kParityChecks[r][j] - 1];
    if (x) return false;
  }
  return true;
}

void codeword_tones(const uint8_t codeword[174], Protocol protocol, std::vector<uint8_t>& tones) {
  tones.clear();
  if (protocol == Protocol::Ft8) {
    for (int s = 0; s < kFt8DataSymbols; ++s) {
      int v = codeword[3 * s] << 2 | codeword[3 * s + 1] << 1 | codeword[3 * s + 2];
      tones.push_back(kFt8Gray[v]);
    }
  } else {
    for (int s = 0; s < kFt4DataSymbols; ++s) {
      int v = codeword[2 * s] << 1 | codeword[2 * s + 1];
      tones.push_back(kFt4Gray[v]);
    }
  }
}

std::vector<uint8_t> payload_tones(const uint8_t payload[10], Protocol protocol) {
  uint8_t m[91], cw[174];
  payload_bits(payload, m);
  // Scrambling comes before the CRC, so a receiver checks the CRC on scrambled bits and
  // unscrambles afterwards.
  if (protocol == Protocol::Ft4)
    for (int i = 0; i < 77; ++i) m[i] ^= kFt4Scramble[i];
  uint16_t crc = crc14(m);
  for (int i = 0; i < 14; ++i) m[77 + i] = (crc >> (13 - i)) & 1;
  ldpc_encode(m, cw);
  std::vector<uint8_t> data, out;
  codeword_tones(cw, protocol, data);
  if (protocol == Protocol::Ft8) {
    for (int block = 0; block < 3; ++block) {
      out.insert(out.end(), kFt8Costas, kFt8Costas + 7);
      if (block < 2) out.insert(out.end(), data.begin() + 29 * block, data.begin() + 29 * (block + 1));
    }
  } else {
    // One ramp symbol at each end, four sync arrays of 4 and three data blocks of 29 make 2 + 16 +
    // 87 = 105.
    out.push_back(0);
    for (int block = 0; block < 4; ++block) {
      out.insert(out.end(), kFt4Costas[block], kFt4Costas[block] + 4);
      if (block < 3) out.insert(out.end(), data.begin() + 29 * block, data.begin() + 29 * (block + 1));
    }
    out.push_back(0);
  }
  return out;
}

}  // namespace corvid::ft8::kit
