/*
 * Turns a call, locator and power into the tones of a transmission. channel_symbols drives the
 * path: pack_message validates the text and reduces it to two integers, message_bits spreads those
 * over 81 bits, conv_encode makes two coded bits from each, and interleave_order places them
 * before the sync bit is added. Invalid text ends the path at the first step with nullopt.
 */
#include "corvid/wspr/code.hpp"

#include <bit>
#include <cctype>

namespace corvid::wspr {

const std::array<uint8_t, kSymbols> kSyncVector = {
    1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0,
    0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0,
    1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1,
    0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0,
    0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0,
    0, 0, 1, 1, 0, 0, 0};

const std::array<uint8_t, kSymbols>& interleave_order() {
  static const std::array<uint8_t, kSymbols> order = [] {
    std::array<uint8_t, kSymbols> p{};
    int j = 0;
    for (unsigned i = 0; i < 256 && j < kSymbols; ++i) {
      // Reverses the eight bits of i and keeps results below 162: 1, 2, 3, 4 give 128, 64, 192,
      // 32, so 192 is skipped. Reversal never repeats a value, so p is a permutation.
      unsigned r = 0;
      for (int b = 0; b < 8; ++b) {
        r |= ((i >> b) & 1U) << (7 - b);
      }
      if (r < kSymbols) {
        p[j++] = static_cast<uint8_t>(r);
      }
    }
    return p;
  }();
  return order;
}

std::array<uint8_t, kSymbols> conv_encode(const std::array<uint8_t, kBits>& bits) {
  std::array<uint8_t, kSymbols> out{};
  uint32_t state = 0;
  for (int k = 0; k < kBits; ++k) {
    // The newest bit enters at the bottom and the oldest of 32 drops off the top; each output is
    // the parity of the tapped bits.
    state = (state << 1) | (bits[k] & 1U);
    out[2 * k] = static_cast<uint8_t>(std::popcount(state & 0xF2D05351U) & 1);
    out[2 * k + 1] = static_cast<uint8_t>(std::popcount(state & 0xE4613C47U) & 1);
  }
  return out;
}

namespace {

// 0-9 as themselves, A-Z as 10-35, space as 36.
int call_char(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c == ' ') return 36;
  return -1;
}

}  // namespace

std::optional<Packed> pack_message(std::string_view call_in, std::string_view grid, int power_dbm) {
  std::string call;
  for (char c : call_in) {
    call.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // The third position always holds the call's digit.
  if (call.size() >= 2 && std::isdigit(static_cast<unsigned char>(call[1])) &&
      !(call.size() >= 3 && std::isdigit(static_cast<unsigned char>(call[2])))) {
    // K1ABC gains a leading space. The length check comes afterwards, so a six-character call
    // padded here is rejected at seven.
    call.insert(call.begin(), ' ');
  }
  if (call.size() < 3 || call.size() > 6) return std::nullopt;
  call.resize(6, ' ');
  const int c1 = call_char(call[0]);
  const int c2 = call_char(call[1]);
  if (c1 < 0 || c2 < 0 || c2 > 35 || !std::isdigit(static_cast<unsigned char>(call[2]))) {
    return std::nullopt;
  }
  // Mixed radix, one factor per position: 37 * 36 * 10 * 27^3 = 262177560 values, which fit 28
  // bits.
  uint32_t n1 = static_cast<uint32_t>(c1);
  n1 = n1 * 36 + static_cast<uint32_t>(c2);
  n1 = n1 * 10 + static_cast<uint32_t>(call[2] - '0');
  for (int i = 3; i < 6; ++i) {
    const char c = call[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c == ' ') v = 26;
    if (v < 0) return std::nullopt;
    n1 = n1 * 27 + static_cast<uint32_t>(v);
  }
  if (grid.size() != 4) return std::nullopt;
  const int g0 = std::toupper(static_cast<unsigned char>(grid[0])) - 'A';
  const int g1 = std::toupper(static_cast<unsigned char>(grid[1])) - 'A';
  const int g2 = grid[2] - '0';
  const int g3 = grid[3] - '0';
  if (g0 < 0 || g0 > 17 || g1 < 0 || g1 > 17 || g2 < 0 || g2 > 9 || g3 < 0 || g3 > 9) {
    return std::nullopt;
  }
  if (power_dbm < 0 || power_dbm > 60) return std::nullopt;
  // FN42 gives (179 - 50 - 4) * 180 + 130 + 2 = 22632. The largest g, 32399, fits 15 bits and
  // power plus 64 fits the low 7.
  const uint32_t g = static_cast<uint32_t>((179 - 10 * g0 - g2) * 180 + 10 * g1 + g3);
  return Packed{n1, g * 128 + static_cast<uint32_t>(power_dbm + 64)};
}

std::array<uint8_t, kBits> message_bits(const Packed& packed) {
  // Bits 50 to 80 keep these zeros, which carry the last message bit through the whole encoder
  // register.
  std::array<uint8_t, kBits> bits{};
  for (int i = 0; i < 28; ++i) bits[i] = (packed.n1 >> (27 - i)) & 1U;
  for (int i = 0; i < 22; ++i) bits[28 + i] = (packed.n2 >> (21 - i)) & 1U;
  return bits;
}

std::optional<std::array<uint8_t, kSymbols>> channel_symbols(std::string_view call,
                                                             std::string_view grid, int power_dbm) {
  const auto packed = pack_message(call, grid, power_dbm);
  if (!packed) return std::nullopt;
  const auto coded = conv_encode(message_bits(*packed));
  const auto& order = interleave_order();
  std::array<uint8_t, kSymbols> out{};
  for (int j = 0; j < kSymbols; ++j) {
    // The order is a permutation, so every slot is written once.
    out[order[j]] = coded[j];
  }
  for (int i = 0; i < kSymbols; ++i) {
    out[i] = static_cast<uint8_t>(kSyncVector[i] + 2 * out[i]);
  }
  return out;
}

}  // namespace corvid::wspr
