#pragma once
// Mono 16-bit PCM WAV files for fixtures and generated test recordings.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvid::testing {

struct WavAudio {
  uint32_t rate = 0;
  std::vector<float> samples;  // sample / 32768
};

// Reads the "fmt " rate and the "data" samples of a 16-bit PCM file; other chunks are skipped.
std::expected<WavAudio, std::string> load_wav(const std::string& path);

// Writes a mono 16-bit file; samples are clipped to [-1, 1).
std::expected<void, std::string> save_wav(const std::string& path, uint32_t rate,
                                          std::span<const float> samples);

}  // namespace corvid::testing
