/*
 * Reads and writes whole files, WAV recordings and pictures, and returns failures as text instead
 * of throwing or printing them. WAV and picture data are built as byte vectors in memory and then
 * handed to write_file, so an image that cannot be built leaves the target untouched. WavWriter is
 * the exception: it keeps its file open, adds samples as they come and rewrites the header after
 * each append. Descriptors are closed explicitly where the result matters, because some write
 * errors show only then.
 */
#include "corvid/rxbench/files.hpp"

#include <fmt/core.h>
#include <png.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace corvid::rxbench {
namespace {

std::string system_reason(int err) { return std::strerror(err); }

// WAV numbers are stored low byte first, and shifting gives that order on any host: 0x1234 becomes
// 34 12.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, for the same order over four bytes: 44100 (0x0000AC44) becomes 44 AC 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// The array type admits only literals of four characters; their terminating zero is not written.
void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// Owns a descriptor and closes it on every way out of a function. The destructor cannot report a
// failed close, so code that needs the result takes the descriptor out with release and closes it
// itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips, so the descriptor is not closed twice.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes` at the file's position, or at `offset` when one is given.
std::expected<void, std::string> write_all(int fd, std::span<const uint8_t> bytes,
                                           std::optional<off_t> offset = std::nullopt) {
  std::size_t done = 0;
  // One call may write fewer bytes than asked, so the loop goes on from where the last one
  // stopped.
  while (done < bytes.size()) {
    // pwrite leaves the file position alone, which lets WavWriter rewrite its header at 0 and go
    // on appending at the end.
    const ssize_t n = offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                        *offset + static_cast<off_t>(done))
                             : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written; the same range is tried again.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_reason(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Reads until end of file without asking for the size first, so it also works where no size is
// known, such as a pipe.
std::expected<std::vector<uint8_t>, std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(system_reason(errno));
  }
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_reason(errno));  // e.g. "Is a directory"
    }
    if (n == 0) {
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

namespace {

// On a failed write the descriptor stays in fd, whose owner closes it. Before the explicit close
// it is released, so even a close that fails is not repeated.
std::expected<void, std::string> write_and_close(Fd& fd, std::span<const uint8_t> bytes) {
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  // A full disk may only show when the file is closed.
  if (::close(fd.release()) != 0) {
    return std::unexpected(system_reason(errno));
  }
  return {};
}

}  // namespace

// Replaces an existing file: its content is gone once the open succeeds, before the first byte is
// written.
std::expected<void, std::string> write_file(const std::string& path, std::span<const uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return std::unexpected(system_reason(errno));
  }
  return write_and_close(fd, bytes);
}

// Gives true when the file was created and written, false when the name was already taken, and an
// error for anything else, so a caller can try another name only when that would help.
std::expected<bool, std::string> create_new_file(const std::string& path, std::span<const uint8_t> bytes) {
  // O_EXCL refuses any existing name, a symbolic link included, wherever it points.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) {
      return false;
    }
    return std::unexpected(system_reason(errno));
  }
  if (auto written = write_and_close(fd, bytes); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

std::expected<WavAudio, std::string> read_wav(std::span<const uint8_t> bytes) {
  return audio::read_wav(bytes);
}

namespace {

// 12 bytes of RIFF opening, 24 of format chunk and 8 of data chunk header.
constexpr std::size_t kWavHeaderBytes = 44;

void put_wav_header(std::vector<uint8_t>& out, uint32_t rate, uint32_t data_size) {
  put_tag(out, "RIFF");
  // The RIFF size counts what follows this field: the 44 header bytes less the first 8, plus the
  // samples. For 1000 bytes of samples it is 1036.
  put32(out, data_size + 36);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, rate);
  // One channel of two bytes per sample: 12000 Hz gives 24000 bytes per second.
  put32(out, rate * 2);  // byte rate
  put16(out, 2);         // block alignment
  put16(out, 16);        // bits per sample
  put_tag(out, "data");
  put32(out, data_size);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> wav_image(uint32_t rate,
                                                           std::span<const uint8_t> sample_bytes) {
  // The largest size in the header is the data size plus 36, and it must fit in 32 bits; past
  // 4294967259 bytes the sum would wrap round.
  if (sample_bytes.size() > std::numeric_limits<uint32_t>::max() - 36) {
    return std::unexpected(
        fmt::format("{} bytes of audio do not fit in a WAV file", sample_bytes.size()));
  }
  std::vector<uint8_t> out;
  out.reserve(kWavHeaderBytes + sample_bytes.size());
  put_wav_header(out, rate, static_cast<uint32_t>(sample_bytes.size()));
  out.insert(out.end(), sample_bytes.begin(), sample_bytes.end());
  return out;
}

// Starts the file with a header for zero samples, so it is a WAV file from the outset. Writing it
// also leaves the file position just behind the header, where the first append continues.
std::expected<WavWriter, std::string> WavWriter::create(const std::string& path, uint32_t rate,
                                                        uint64_t max_data_bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return std::unexpected(system_reason(errno));
  }
  // The writer owns the descriptor from here, so its destructor closes the file if the header
  // cannot be written. The caller's limit can lower the format's limit but not raise it.
  WavWriter writer(fd.release(), rate, std::min(max_data_bytes, kWavMaxDataBytes));
  std::vector<uint8_t> header;
  put_wav_header(header, rate, 0);
  if (auto written = write_all(writer.fd_, header); !written) {
    return std::unexpected(written.error());
  }
  return writer;
}

WavWriter::WavWriter(int fd, uint32_t rate, uint64_t max_data_bytes)
    : fd_(fd), rate_(rate), max_data_bytes_(max_data_bytes) {}

// The source is left with -1, so neither its destructor nor its finish touches the file that now
// belongs here.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      rate_(other.rate_),
      max_data_bytes_(other.max_data_bytes_),
      data_bytes_(other.data_bytes_),
      full_(other.full_),
      failed_(other.failed_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  // Moving onto itself would close the very file the object goes on using.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    rate_ = other.rate_;
    max_data_bytes_ = other.max_data_bytes_;
    data_bytes_ = other.data_bytes_;
    full_ = other.full_;
    failed_ = other.failed_;
  }
  return *this;
}

// Drops the result of the close; a caller who needs to know that the data went out calls finish
// first.
WavWriter::~WavWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// The header has a fixed length, so rewriting it at offset 0 replaces the old one without touching
// the samples.
std::expected<void, std::string> WavWriter::write_header() {
  std::vector<uint8_t> header;
  put_wav_header(header, rate_, static_cast<uint32_t>(data_bytes_));
  return write_all(fd_, header, off_t{0});
}

// Writes the samples first and the header after them, so the header never counts bytes that have
// not been written. What exceeds the limit is cut off: with a limit of 1000 bytes and 900 stored,
// an append of 300 writes 100 and returns Full. An append that fits exactly still returns All; the
// next one with any bytes finds no room and returns Full.
std::expected<WavWriter::Appended, std::string> WavWriter::append(std::span<const uint8_t> sample_bytes,
                                                                  uint32_t rate) {
  if (fd_ < 0 || failed_ || full_) {
    return full_ ? Appended::Full : Appended::All;
  }
  const uint64_t room = max_data_bytes_ - data_bytes_;
  const bool fits = sample_bytes.size() <= room;
  const auto taken = sample_bytes.first(fits ? sample_bytes.size() : static_cast<std::size_t>(room));
  // A failed write may have put part of the bytes in; the header still describes only the
  // appends that went through, so the file stays a valid recording of them.
  if (auto written = write_all(fd_, taken); !written) {
    failed_ = true;
    return std::unexpected(written.error());
  }
  data_bytes_ += taken.size();
  // The header holds a single rate, so the latest append's rate stands for the whole file.
  rate_ = rate;
  full_ = !fits;
  if (auto written = write_header(); !written) {
    failed_ = true;
    return std::unexpected(written.error());
  }
  return full_ ? Appended::Full : Appended::All;
}

// Only the close remains to be done, because every append has already brought the header up to
// date. A second call finds no descriptor and succeeds.
std::expected<void, std::string> WavWriter::finish() {
  if (fd_ < 0) {
    return {};
  }
  // A full disk may only show when the file is closed.
  if (::close(std::exchange(fd_, -1)) != 0) {
    return std::unexpected(system_reason(errno));
  }
  return {};
}

std::expected<void, std::string> write_wav(const std::string& path, uint32_t rate,
                                           std::span<const uint8_t> sample_bytes) {
  // Built before the file is opened: audio too long for a WAV leaves an existing file as it was.
  const auto image = wav_image(rate, sample_bytes);
  if (!image) {
    return std::unexpected(image.error());
  }
  return write_file(path, *image);
}

std::expected<void, std::string> write_wav(const std::string& path, uint32_t rate,
                                           std::span<const int16_t> samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is stored as FE FF.
    put16(bytes, static_cast<uint16_t>(s));
  }
  return write_wav(path, rate, bytes);
}

std::expected<void, std::string> write_wav(const std::string& path, uint32_t rate,
                                           std::span<const float> samples, float gain) {
  std::vector<int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The clamp follows the gain, so samples that are too loud flatten at full scale instead of
    // wrapping to the other sign. 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16384, since
    // lround rounds halves away from zero.
    pcm[i] = static_cast<int16_t>(std::lround(std::clamp(samples[i] * gain, -1.0f, 1.0f) * 32767.0f));
  }
  return write_wav(path, rate, std::span<const int16_t>(pcm));
}

namespace {

// A binary Netpbm image ("P5" grey, "P6" colour): header, then the rows back to back.
std::vector<uint8_t> netpbm_image(std::string_view magic, uint64_t width, const GreyRows& rows) {
  // The height is the number of rows and 255 the largest sample value. Rows go in as they are, so
  // each must already hold its full length: width bytes in grey, three times that in colour.
  const std::string header = fmt::format("{}\n{} {}\n255\n", magic, width, rows.size());
  std::vector<uint8_t> image(header.begin(), header.end());
  for (const auto& row : rows) {
    image.insert(image.end(), row.begin(), row.end());
  }
  return image;
}

// The common end of the picture writers. It takes the finished image or the reason there is none,
// and in the latter case does not open the file; rows serves only to report the height.
std::expected<void, std::string> write_reported(const std::string& path, uint64_t width, const GreyRows& rows,
                                                const std::expected<std::vector<uint8_t>, std::string>& image) {
  if (!image) {
    return std::unexpected(image.error());
  }
  if (auto written = write_file(path, *image); !written) {
    return written;
  }
  fmt::print(stderr, "wrote {} ({}x{})\n", path, width, rows.size());
  return {};
}

// PNG's own limit on either side.
constexpr uint64_t kPngMaxSide = 0x7FFFFFFF;

// libpng calls this with each piece of output; the vector is the pointer given to
// png_set_write_fn.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void png_no_flush(png_structp) {}

// libpng reports errors by longjmp: nothing between setjmp and the end of this function owns a
// resource, so the jump leaves nothing behind but what png_destroy_write_struct frees.
bool encode_png(std::vector<uint8_t>& out, png_uint_32 width, png_uint_32 height, int colour_type,
                const png_bytep* row_pointers) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 at first and the code goes on; an error inside a later libpng call returns
  // here with a non-zero value, so both failures share one clean-up. out may then hold part of a
  // picture, which png_image discards.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The cast only satisfies the signature; libpng reads the rows and does not change them.
  png_write_image(png, const_cast<png_bytepp>(row_pointers));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<void, std::string> write_pgm(const std::string& path, uint64_t width,
                                           const GreyRows& rows) {
  return write_reported(path, width, rows, netpbm_image("P5", width, rows));
}

std::expected<void, std::string> write_ppm(const std::string& path, uint64_t width,
                                           const RgbRows& rows) {
  return write_reported(path, width, rows, netpbm_image("P6", width, rows));
}

std::expected<std::vector<uint8_t>, std::string> png_image(uint64_t width, const GreyRows& rows, Pixels pixels) {
  // PNG allows no side of 0, and the upper limit also makes the casts to png_uint_32 below exact.
  if (width == 0 || rows.empty() || width > kPngMaxSide || rows.size() > kPngMaxSide) {
    return std::unexpected(fmt::format("a PNG picture cannot be {}x{}", width, rows.size()));
  }
  const std::size_t row_bytes = static_cast<std::size_t>(width) * (pixels == Pixels::Rgb ? 3 : 1);
  // Every row at its full length, as libpng reads them.
  std::vector<std::vector<uint8_t>> padded;
  // These point into the caller's rows or into the copies in padded. When padded grows, its inner
  // vectors move but keep their buffers, so pointers taken earlier stay valid.
  std::vector<png_bytep> pointers;
  pointers.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() == row_bytes) {
      pointers.push_back(const_cast<png_bytep>(row.data()));
      continue;
    }
    // Short rows are filled up with zeros, which is black, and long ones are cut. At 4 grey
    // pixels, a row of 3 bytes gains one zero and a row of 6 keeps its first 4.
    auto& copy = padded.emplace_back(row_bytes, 0);
    std::copy_n(row.begin(), std::min(row.size(), row_bytes), copy.begin());
    pointers.push_back(copy.data());
  }
  std::vector<uint8_t> out;
  if (!encode_png(out, static_cast<png_uint_32>(width), static_cast<png_uint_32>(rows.size()),
                  pixels == Pixels::Rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, pointers.data())) {
    return std::unexpected(std::string("the PNG encoder failed"));
  }
  return out;
}

std::expected<void, std::string> write_png(const std::string& path, uint64_t width, const GreyRows& rows,
                                           Pixels pixels) {
  return write_reported(path, width, rows, png_image(width, rows, pixels));
}

// Setting bit 0x20 turns an ASCII capital into its small letter ('P' 0x50 becomes 'p' 0x70), so
// ".PNG" counts as well.
bool is_png_name(std::string_view path) {
  if (path.size() < 4) {
    return false;
  }
  const auto ext = path.substr(path.size() - 4);
  return ext.size() == 4 && ext[0] == '.' && (ext[1] | 0x20) == 'p' && (ext[2] | 0x20) == 'n' &&
         (ext[3] | 0x20) == 'g';
}

// The path serves only to choose the format and nothing is written to it. Any name that does not
// end in .png gets Netpbm, whatever its extension says.
std::expected<std::vector<uint8_t>, std::string> picture_image(std::string_view path, uint64_t width,
                                                               const GreyRows& rows, Pixels pixels) {
  if (is_png_name(path)) {
    return png_image(width, rows, pixels);
  }
  return netpbm_image(pixels == Pixels::Rgb ? "P6" : "P5", width, rows);
}

std::expected<void, std::string> write_picture(const std::string& path, uint64_t width, const GreyRows& rows,
                                               Pixels pixels) {
  return write_reported(path, width, rows, picture_image(path, width, rows, pixels));
}

}  // namespace corvid::rxbench
