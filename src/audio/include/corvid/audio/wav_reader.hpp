#pragma once
// A streaming reader of 16-bit PCM WAV files: the header is parsed when the reader opens, the
// samples come afterwards in blocks of any size, so a file of any length is read in constant
// memory. Channels are mixed to mono (their mean). Every failure is a text without the file's
// name, for the caller to add.
//
// A source that can seek (a file, memory) may hold its chunks in any order: all chunk headers are
// read first, the last "fmt " chunk gives the format, the one "data" chunk the samples (cut at the
// end of the file when its size runs past it). A stream is read in order: the chunks up to the
// "data" chunk give the format, and the samples run to the size the chunk declares or to the end
// of the stream, whichever comes first (writers that cannot seek back, such as sox writing to a
// pipe, declare a size they cannot know).
#include "corvid/audio/byte_source.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvid::audio {

struct WavInfo {
  uint32_t rate = 0;      // Hz; 0 when the file has no "fmt " chunk
  uint16_t channels = 1;  // in the file; the samples delivered are mono
  // Frames in the "data" chunk, known when the source can seek (0 without a "data" chunk).
  std::optional<uint64_t> frames;
};

class WavReader {
 public:
  // Parses the header. Refused: a source that is not RIFF/WAVE ("not a WAV file"), samples other
  // than 16-bit PCM ("unsupported format: ..."), and damaged structure ("malformed file: ..."): a
  // "fmt " chunk under 8 bytes, a chunk other than "data" that runs past the end before the
  // samples, an odd-sized chunk without its pad byte, a second "data" chunk.
  static std::expected<WavReader, std::string> open(std::unique_ptr<ByteSource> source);
  static std::expected<WavReader, std::string> open_file(const std::string& path);

  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;
  ~WavReader();

  const WavInfo& info() const { return info_; }

  // The next block of at most `max_frames` mono samples (sample / 32768, in [-1, 1)); empty at the
  // end (a trailing partial frame is dropped). The span lives until the next call.
  std::expected<std::span<const float>, std::string> read(std::size_t max_frames);

  // Frames delivered so far.
  uint64_t frames_read() const { return frames_read_; }

 private:
  WavReader() = default;

  std::unique_ptr<ByteSource> source_;
  WavInfo info_;
  std::optional<uint64_t> data_left_;  // bytes; nothing: up to the end of the stream
  uint64_t frames_read_ = 0;
  std::vector<uint8_t> bytes_;
  std::size_t carried_ = 0;  // bytes of a frame cut by the previous read of a stream
  std::vector<float> block_;
};

// The whole of a WAV image held in memory, read as above.
struct WavAudio {
  uint32_t rate = 0;
  std::vector<float> samples;  // mono
  uint16_t channels = 1;       // in the file
};
std::expected<WavAudio, std::string> read_wav(std::span<const uint8_t> bytes);
// The whole of a WAV file, read as above; a failure names the file.
std::expected<WavAudio, std::string> read_wav_file(const std::string& path);

}  // namespace corvid::audio
