/*
 * Builds MSK144 test frames and audio. Message bits gain a CRC and parity solved from the check
 * table, then go into a 144-bit frame around two copies of the sync word. A frame can be turned
 * into tones and back, read for its message bits, or added to a sample buffer as a short ping.
 */
#include "corvid/testing/msk144.hpp"

#include "corvid/msk144/frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

namespace corvid::testing {

namespace {

// Parity bits (code bits 90...127) that satisfy every check, by elimination over GF(2).
std::array<uint8_t, 38> parity_bits(const std::array<uint8_t, 90>& info) {
  const auto& checks = msk144::parity_checks();
  std::array<std::array<uint8_t, 39>, 38> m{};  // 38 unknowns and the syndrome
  for (int c = 0; c < 38; ++c) {
    for (uint8_t v : checks[c]) {
      if (v >= 90) {
        // XOR rather than assignment, so a bit listed twice in a check would cancel as GF(2)
        // demands.
        m[c][v - 90] ^= 1;
      } else {
        m[c][38] ^= info[v];
      }
    }
  }
  int row = 0;
  for (int col = 0; col < 38 && row < 38; ++col) {
    int piv = row;
    while (piv < 38 && !m[piv][col]) ++piv;
    // No pivot means an unknown the checks leave free; the row stays available for the next
    // column.
    if (piv == 38) continue;
    std::swap(m[piv], m[row]);
    for (int r = 0; r < 38; ++r) {
      if (r != row && m[r][col]) {
        // Column 38 is reduced too, which keeps the right-hand side in step with the unknowns.
        for (int k = 0; k < 39; ++k) m[r][k] ^= m[row][k];
      }
    }
    ++row;
  }
  std::array<uint8_t, 38> p{};
  for (int r = 0; r < 38; ++r) {
    for (int col = 0; col < 38; ++col) {
      // The first set column of a reduced row is its pivot. Free unknowns stay 0, so the syndrome
      // bit is the pivot's value.
      if (m[r][col]) {
        p[col] = m[r][38];
        break;
      }
    }
  }
  return p;
}

}  // namespace

Msk144Frame msk144_frame(const Msk144Bits& message) {
  std::array<uint8_t, 90> info{};
  std::copy(message.begin(), message.end(), info.begin());
  const uint16_t crc = msk144::crc13(std::span<const uint8_t>(message.data(), 77));
  // Highest CRC bit first: bit 12 goes to info[77], bit 0 to info[89].
  for (int i = 0; i < 13; ++i) info[77 + i] = (crc >> (12 - i)) & 1U;
  return msk144_frame_from_info(info);
}

Msk144Frame msk144_frame_from_info(const std::array<uint8_t, 90>& info) {
  const auto parity = parity_bits(info);
  std::array<uint8_t, 128> code{};
  std::copy(info.begin(), info.end(), code.begin());
  std::copy(parity.begin(), parity.end(), code.begin() + 90);
  Msk144Frame f{};
  for (int i = 0; i < 8; ++i) {
    f[i] = msk144::kSyncWord[i];
    f[56 + i] = msk144::kSyncWord[i];
  }
  // Code bits 0...47 fill frame 8...55 between the sync words; bits 48...127 fill 64...143.
  std::copy_n(code.begin(), 48, f.begin() + 8);
  std::copy_n(code.begin() + 48, 80, f.begin() + 64);
  return f;
}

std::array<uint8_t, 144> msk144_tones(const Msk144Frame& frame) {
  std::array<uint8_t, 144> t{};
  for (int i = 0; i < 144; ++i) {
    // The last tone compares bit 143 with bit 0, since frames repeat back to back.
    const uint8_t same = frame[i] == frame[(i + 1) % 144] ? 1 : 0;
    t[i] = same ^ static_cast<uint8_t>((i + 1) & 1);
  }
  return t;
}

Msk144Frame msk144_frame_from_tones(const std::array<uint8_t, 144>& tones) {
  // Tones carry only changes between bits. Bit 0 is taken as 0, so a frame that began with 1 comes
  // back inverted.
  Msk144Frame f{};
  for (int i = 0; i + 1 < 144; ++i) {
    const uint8_t same = tones[i] ^ static_cast<uint8_t>((i + 1) & 1);
    f[i + 1] = same ? f[i] : static_cast<uint8_t>(1 - f[i]);
  }
  return f;
}

Msk144Bits msk144_message(const Msk144Frame& frame) {
  Msk144Bits m{};
  for (int i = 0; i < 48; ++i) m[i] = frame[8 + i];
  for (int i = 48; i < 77; ++i) m[i] = frame[64 + i - 48];
  return m;
}

void add_msk144(std::vector<float>& audio, double rate, const Msk144Frame& frame,
                const Msk144Ping& ping) {
  const double pi = std::numbers::pi;
  const auto first = static_cast<long>(std::ceil(ping.start_s * rate));
  const auto last = static_cast<long>(std::floor((ping.start_s + ping.seconds) * rate));
  for (long n = std::max(first, 0L); n < last && n < static_cast<long>(audio.size()); ++n) {
    const double t = n / rate - ping.start_s;
    const double u = std::fmod(t * 12000.0, 864.0);  // position within the frame, 12 kHz samples
    // Odd bit 2m+1 on I over [12m, 12m+12); even bit 2m on Q over [12m-6, 12m+6).
    const auto mi = static_cast<int>(u / 12.0);
    // At u = 30, mi is 2 and bit 5 is at its peak, sin(pi / 2) = 1.
    const double i_val = (frame[2 * mi + 1] ? 1.0 : -1.0) * std::sin(pi * (u - 12.0 * mi) / 12.0);
    // The wrap lets bit 0's pulse begin in the last 6 samples of the preceding frame: u = 860
    // gives uq = 2.
    const double uq = std::fmod(u + 6.0, 864.0);
    const auto mq = static_cast<int>(uq / 12.0);
    const double q_val = (frame[2 * mq] ? 1.0 : -1.0) * std::sin(pi * (uq - 12.0 * mq) / 12.0);
    // Envelope edges of 2 ms keep the ping's start and end from splattering.
    const double edge = std::min({1.0, t / 0.002, (ping.seconds - t) / 0.002});
    const double w = 2.0 * pi * ping.freq_hz * t;
    audio[n] += static_cast<float>(ping.amplitude * edge * (i_val * std::cos(w) - q_val * std::sin(w)));
  }
}

}  // namespace corvid::testing
