#pragma once
// The bench's file formats: 16-bit WAV in (mixed to mono), mono WAV out, P5 grey maps out. Every routine returns the
// reason of a failure as text; the command layer adds the context word ("wav", "write wav",
// "write pgm") and the exit status.
#include "corvid/audio/wav_reader.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::rxbench {

using WavAudio = audio::WavAudio;

using GreyRows = std::vector<std::vector<uint8_t>>;
using RgbRows = std::vector<std::vector<uint8_t>>;  // red, green, blue per pixel

// The whole file, or the system's reason ("No such file or directory").
std::expected<std::vector<uint8_t>, std::string> read_file(const std::string& path);

// Writes `bytes` in one go, replacing an existing file.
std::expected<void, std::string> write_file(const std::string& path, std::span<const uint8_t> bytes);

// Decodes a RIFF/WAV image held in memory with the library's reader (corvid/audio/wav_reader.hpp):
// 16-bit PCM, channels mixed to mono.
std::expected<WavAudio, std::string> read_wav(std::span<const uint8_t> bytes);

// A complete mono 16-bit PCM WAV file: the 44-byte header, then `sample_bytes` (signed 16-bit
// little-endian) as they are. More than 4 GiB of samples cannot be described by the header and
// is refused rather than written with a wrapped size.
std::expected<std::vector<uint8_t>, std::string> wav_image(uint32_t rate, std::span<const uint8_t> sample_bytes);
std::expected<void, std::string> write_wav(const std::string& path, uint32_t rate,
                                           std::span<const uint8_t> sample_bytes);
std::expected<void, std::string> write_wav(const std::string& path, uint32_t rate,
                                           std::span<const int16_t> samples);
// Float audio (full scale 1.0) times `gain`, clipped to full scale and rounded to 16 bits.
std::expected<void, std::string> write_wav(const std::string& path, uint32_t rate,
                                           std::span<const float> samples, float gain = 1.0f);

// The most sample bytes a WAV file can describe: the RIFF size (data + 36) is 32 bits wide. Kept
// even so that the last sample is whole.
inline constexpr uint64_t kWavMaxDataBytes = (0xFFFFFFFFull - 36) & ~1ull;

// A mono 16-bit WAV file written while the audio arrives, so that a long recording needs no memory
// and what was received is on disk however the program ends. The header goes out first; every
// append also rewrites it with the sizes so far, so the file reads as a complete WAV after each
// call, not only after finish().
class WavWriter {
 public:
  enum class Appended { All, Full };

  // Creates (or empties) the file and writes a header for no samples at `rate`, so that an
  // unwritable path shows before anything is received. `max_data_bytes` is the size at which the
  // file counts as full.
  static std::expected<WavWriter, std::string> create(const std::string& path, uint32_t rate,
                                                      uint64_t max_data_bytes = kWavMaxDataBytes);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Adds signed 16-bit little-endian sample bytes as they are; `rate` becomes the file's rate.
  // Full: only the bytes that fit went in (possibly none), and later appends are ignored.
  // After a write error the file keeps the header of the last good append and takes no more.
  std::expected<Appended, std::string> append(std::span<const uint8_t> sample_bytes, uint32_t rate);
  // Closes the file; the header already holds the final sizes.
  std::expected<void, std::string> finish();

  uint64_t data_bytes() const { return data_bytes_; }
  uint32_t rate() const { return rate_; }
  bool full() const { return full_; }

 private:
  WavWriter(int fd, uint32_t rate, uint64_t max_data_bytes);
  std::expected<void, std::string> write_header();

  int fd_ = -1;
  uint32_t rate_ = 0;
  uint64_t max_data_bytes_ = 0;
  uint64_t data_bytes_ = 0;
  bool full_ = false;
  bool failed_ = false;
};

// "P5\n<width> <rows>\n255\n" and the rows back to back (row lengths are not checked against the
// width). On success reports "wrote <path> (<width>x<rows>)" on stderr.
std::expected<void, std::string> write_pgm(const std::string& path, uint64_t width,
                                           const GreyRows& rows);
// The same as a P6 colour image, "P6\n<width> <rows>\n255\n" and the RGB rows.
std::expected<void, std::string> write_ppm(const std::string& path, uint64_t width,
                                           const RgbRows& rows);

// Pictures as PNG files (8-bit grey or RGB), which every viewer and web page opens. Rows shorter
// than the width are filled with black, longer ones cut; a picture without rows or width, which
// PNG cannot hold, is refused.
enum class Pixels { Grey, Rgb };
std::expected<std::vector<uint8_t>, std::string> png_image(uint64_t width, const GreyRows& rows, Pixels pixels);
// Writes and reports like write_pgm.
std::expected<void, std::string> write_png(const std::string& path, uint64_t width, const GreyRows& rows,
                                           Pixels pixels);

// The file format a picture name asks for: PNG for a name ending in ".png" (in any case),
// otherwise the program's Netpbm format.
bool is_png_name(std::string_view path);

// The picture encoded for `path`: PNG for a ".png" name, otherwise P5 (grey) or P6 (colour).
std::expected<std::vector<uint8_t>, std::string> picture_image(std::string_view path, uint64_t width,
                                                               const GreyRows& rows, Pixels pixels);

// Writes the picture in the format its name asks for (see picture_image), replacing an existing
// file, and reports it like write_pgm.
std::expected<void, std::string> write_picture(const std::string& path, uint64_t width, const GreyRows& rows,
                                               Pixels pixels);

// Creates `path` as a new file holding `bytes`: never replaces a file and never follows a
// symbolic link. False when the name is taken (by a file, a folder or a link), so that the caller
// can take the next one.
std::expected<bool, std::string> create_new_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace corvid::rxbench
