/*
 * Loads and saves mono 16-bit WAV files as float samples from -1 to just below 1. Both directions
 * scale by 32768, so loaded samples are written back with the same values. Failures come back as
 * text that starts with the path.
 */
#include "corvid/testing/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace corvid::testing {
namespace {
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
void put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v & 0xFFFF));
  put16(out, uint16_t(v >> 16));
}
}  // namespace

std::expected<WavAudio, std::string> load_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(path + ": cannot open");
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(path + ": not a WAV file");
  WavAudio wav;
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint32_t size = le32(&b[pos + 4]);
    const std::size_t body = pos + 8;
    const std::size_t end = std::min<std::size_t>(b.size(), body + size);
    // The fields read below reach up to byte 15 of the chunk, so a shorter one is passed over.
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && end - body >= 16) {
      if (b[body + 14] != 16 || b[body + 2] != 1) return std::unexpected(path + ": not mono 16-bit");
      wav.rate = le32(&b[body + 4]);
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      // A later data chunk replaces the samples of an earlier one.
      wav.samples.clear();
      // An odd byte at the end is dropped, as it makes no whole sample.
      for (std::size_t i = body; i + 1 < end; i += 2)
        wav.samples.push_back(float(int16_t(b[i] | (b[i + 1] << 8))) / 32768.0f);
    }
    pos = body + size + (size & 1);
  }
  // The rate is still 0 when no usable format chunk set it.
  if (wav.rate == 0) return std::unexpected(path + ": no format chunk");
  return wav;
}

std::expected<void, std::string> save_wav(const std::string& path, uint32_t rate,
                                          std::span<const float> samples) {
  std::string out;
  const uint32_t bytes = uint32_t(samples.size() * 2);
  out += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk and
  // 8 for the data header make 36.
  put32(out, bytes + 36);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, rate);
  // Bytes per second: one channel of 2 bytes per sample.
  put32(out, rate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, bytes);
  for (float x : samples) {
    // The upper limit is one step below 1, so 1.0 is stored as 32767 and does not wrap to -32768.
    const long v = std::lround(std::clamp(x, -1.0f, 32767.0f / 32768.0f) * 32768.0f);
    put16(out, uint16_t(int16_t(v)));
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f || !f.write(out.data(), std::streamsize(out.size()))) return std::unexpected(path + ": cannot write");
  return {};
}

}  // namespace corvid::testing
