/*
 * Turns raw stream bytes into audio samples with an S-meter reading, and into waterfall bins,
 * checking sizes before any byte is indexed.
 */
#include "kiwi_frames.hpp"

namespace corvid::receiver {

std::optional<SoundFrameHeader> read_sound_frame(std::string_view frame, std::vector<float>& samples) {
  if (frame.size() <= 9) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(frame[i]); };
  SoundFrameHeader header;
  header.seq = uint32_t(byte(4)) | uint32_t(byte(5)) << 8 | uint32_t(byte(6)) << 16 |
               uint32_t(byte(7)) << 24;
  // Bytes 0x02 0x58 make 600, so 60.0 - 127.0 gives -67 dB.
  header.smeter_db = static_cast<float>(uint16_t(byte(8)) << 8 | byte(9)) / 10.0f - 127.0f;
  samples.clear();
  for (std::size_t i = 10; i + 1 < frame.size(); i += 2) {
    const auto v = static_cast<int16_t>(uint16_t(byte(i)) << 8 | byte(i + 1));
    samples.push_back(static_cast<float>(v) / 32768.0f);
  }
  return header;
}

std::optional<std::span<const uint8_t>> waterfall_bins(std::string_view frame) {
  constexpr std::size_t kHeader = 15;
  if (frame.size() < kHeader) return std::nullopt;
  // The span borrows the frame's bytes, so the frame must outlive it; a 15-byte frame gives an
  // empty span.
  return std::span(reinterpret_cast<const uint8_t*>(frame.data()) + kHeader, frame.size() - kHeader);
}

}  // namespace corvid::receiver
