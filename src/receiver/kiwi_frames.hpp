#pragma once
// The binary frames of a KiwiSDR stream, read from the bytes a server sent: every length and
// offset comes from outside, so these are the only places that index into a frame.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvid::receiver {

struct SoundFrameHeader {
  uint32_t seq = 0;        // counts frames; gaps mean lost frames
  float smeter_db = 0.0f;  // -127 dB plus the reading in tenths of a dB
};

// A "SND" frame: tag and flags (4 bytes), sequence (u32 LE), S-meter (u16 BE), then big-endian
// 16-bit samples (a trailing odd byte ignored). `samples` is replaced by the frame's audio.
// Nothing for frames of 9 bytes or fewer, which carry no S-meter.
std::optional<SoundFrameHeader> read_sound_frame(std::string_view frame, std::vector<float>& samples);

// The bins of a "W/F" frame, after its 15-byte header; nothing for frames of 14 bytes or fewer.
std::optional<std::span<const uint8_t>> waterfall_bins(std::string_view frame);

}  // namespace corvid::receiver
