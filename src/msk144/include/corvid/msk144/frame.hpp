#pragma once
// MSK144 single-frame work on the 12000 Hz analytic signal: short-ping peak finding, frame
// synchronisation, soft bits, the LDPC (128,90) decoder and the 13-bit CRC.
// A frame is 144 bits at 2000 bit/s, 864 samples: 8 sync, 48 code, 8 sync, 80 code bits.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvid::msk144 {

using Cf = std::complex<float>;

inline constexpr int kFrameLen = 864;
inline constexpr std::array<uint8_t, 8> kSyncWord = {0, 1, 1, 1, 0, 0, 1, 0};

// The waveform of the sync word, 42 samples.
using SyncRef = std::array<Cf, 42>;
SyncRef sync_reference();

// The 38 checks of the parity-check matrix, bits numbered from 0.
const std::array<std::vector<uint8_t>, 38>& parity_checks();

struct PingPeak {
  int bin = 0;
  float offset = 0;  // fractional bin, [-1, 1]
  float power = 0;
  float ratio = 0;
};

// Largest of p[first..last] (inclusive, within 1...1022) with its interpolated offset.
PingPeak short_ping_peak(std::span<const float> p, std::span<const Cf> z, int first, int last);

struct Sync {
  std::array<Cf, kFrameLen> frame{};  // the selected frames summed, mixed to zero frequency
  std::array<std::size_t, 2> peaks{};
  float freq = 0;
};

// Frequency search over `frames` consecutive frames of `samples`, summing those selected by mask.
std::optional<Sync> sync(std::span<const Cf> samples, std::size_t frames,
                         std::span<const uint8_t> mask, const SyncRef& reference, float tolerance,
                         float step, float centre);

// The 77 message bits of a frame that starts at sample 0, with the hard-error count, when the sync
// words, the code, the CRC and the message type all check out.
struct FramePayload {
  std::array<uint8_t, 77> bits{};
  int hard_errors = 0;
};
std::optional<FramePayload> decode_frame_bits(std::span<const Cf> frame, const SyncRef& reference);

// The same rendered as message text (trimmed).
std::optional<std::pair<std::string, int>> decode_frame(std::span<const Cf> frame,
                                                        const SyncRef& reference);

// Belief propagation over 128 llrs (positive means 1): code bits 0...89 and the hard-error count.
std::optional<std::pair<std::array<uint8_t, 90>, int>> bpdecode(std::span<const float> llr,
                                                                int max_iterations);

uint16_t crc13(std::span<const uint8_t> bits77);

// 77 message bits rendered as text; nullopt when the text cannot be formed.
std::optional<std::string> render_message(const std::array<uint8_t, 77>& bits);

}  // namespace corvid::msk144
