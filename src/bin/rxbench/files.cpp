#include "corvid/rxbench/files.hpp"

#include <fmt/core.h>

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

uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes` at the file's position, or at `offset` when one is given.
std::expected<void, std::string> write_all(int fd, std::span<const uint8_t> bytes,
                                           std::optional<off_t> offset = std::nullopt) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                        *offset + static_cast<off_t>(done))
                             : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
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

std::expected<void, std::string> write_file(const std::string& path, std::span<const uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return std::unexpected(system_reason(errno));
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  // A full disk may only show when the file is closed.
  if (::close(fd.release()) != 0) {
    return std::unexpected(system_reason(errno));
  }
  return {};
}

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

// Why a "fmt " body describes samples other than the 16-bit PCM the reader decodes, or "" when
// it describes them (or is too short to say otherwise: only the rate is required).
std::string unsupported_format(std::span<const uint8_t> fmt_body) {
  uint16_t tag = le16(fmt_body, 0);
  const uint16_t bits = fmt_body.size() >= 16 ? le16(fmt_body, 14) : 16;
  // The extensible header names its real format in the first two bytes of its sub-format GUID.
  if (tag == kTagExtensible && fmt_body.size() >= 26) {
    tag = le16(fmt_body, 24);
  }
  if (tag == kTagPcm && bits == 16) {
    return "";
  }
  if (tag == kTagPcm) {
    return fmt::format("{}-bit PCM, only 16-bit PCM is read", bits);
  }
  if (tag == kTagFloat) {
    return fmt::format("{}-bit float, only 16-bit PCM is read", bits);
  }
  return fmt::format("format tag {:#06x}, {} bits, only 16-bit PCM is read", tag, bits);
}

}  // namespace

std::expected<WavAudio, std::string> read_wav(std::span<const uint8_t> bytes) {
  WavAudio out;
  std::string refused;  // from the last "fmt " chunk, which is the one that rules
  std::size_t pos = 12;  // the RIFF header is not looked at
  while (pos <= bytes.size() && bytes.size() - pos >= 8) {
    const auto id = std::string_view(reinterpret_cast<const char*>(bytes.data() + pos), 4);
    const uint64_t size = le32(bytes, pos + 4);
    const std::size_t begin = pos + 8;
    const std::size_t end =
        static_cast<std::size_t>(std::min<uint64_t>(begin + size, bytes.size()));
    const auto body = bytes.subspan(begin, end - begin);
    if (id == "fmt ") {
      if (body.size() < 8) {
        return std::unexpected(fmt::format(
            "malformed file: \"fmt \" chunk at byte {} holds {} bytes, at least 8 are needed", pos,
            body.size()));
      }
      out.rate = le32(body, 4);
      refused = unsupported_format(body);
    } else if (id == "data") {
      out.samples.clear();
      out.samples.reserve(body.size() / 2);
      for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(body[i] | body[i + 1] << 8));
        out.samples.push_back(static_cast<float>(v) / 32768.0f);
      }
    }
    const uint64_t next = begin + size + (size & 1);  // chunks are padded to even length
    if (next >= bytes.size()) {
      break;
    }
    pos = static_cast<std::size_t>(next);
  }
  // Samples of another width read as 16-bit ones would be noise that decodes to garbage.
  if (!refused.empty()) {
    return std::unexpected("unsupported format: " + refused);
  }
  return out;
}

namespace {

constexpr std::size_t kWavHeaderBytes = 44;

void put_wav_header(std::vector<uint8_t>& out, uint32_t rate, uint32_t data_size) {
  put_tag(out, "RIFF");
  put32(out, data_size + 36);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, rate);
  put32(out, rate * 2);  // byte rate
  put16(out, 2);         // block alignment
  put16(out, 16);        // bits per sample
  put_tag(out, "data");
  put32(out, data_size);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> wav_image(uint32_t rate,
                                                           std::span<const uint8_t> sample_bytes) {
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

std::expected<WavWriter, std::string> WavWriter::create(const std::string& path, uint32_t rate,
                                                        uint64_t max_data_bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return std::unexpected(system_reason(errno));
  }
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

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      rate_(other.rate_),
      max_data_bytes_(other.max_data_bytes_),
      data_bytes_(other.data_bytes_),
      full_(other.full_),
      failed_(other.failed_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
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

WavWriter::~WavWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<void, std::string> WavWriter::write_header() {
  std::vector<uint8_t> header;
  put_wav_header(header, rate_, static_cast<uint32_t>(data_bytes_));
  return write_all(fd_, header, off_t{0});
}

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
  rate_ = rate;
  full_ = !fits;
  if (auto written = write_header(); !written) {
    failed_ = true;
    return std::unexpected(written.error());
  }
  return full_ ? Appended::Full : Appended::All;
}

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
    put16(bytes, static_cast<uint16_t>(s));
  }
  return write_wav(path, rate, bytes);
}

std::expected<void, std::string> write_wav(const std::string& path, uint32_t rate,
                                           std::span<const float> samples, float gain) {
  std::vector<int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::lround(std::clamp(samples[i] * gain, -1.0f, 1.0f) * 32767.0f));
  }
  return write_wav(path, rate, std::span<const int16_t>(pcm));
}

namespace {

// A binary Netpbm image ("P5" grey, "P6" colour): header, then the rows back to back.
std::expected<void, std::string> write_netpbm(const std::string& path, std::string_view magic,
                                              uint64_t width, const GreyRows& rows) {
  const std::string header = fmt::format("{}\n{} {}\n255\n", magic, width, rows.size());
  std::vector<uint8_t> image(header.begin(), header.end());
  for (const auto& row : rows) {
    image.insert(image.end(), row.begin(), row.end());
  }
  if (auto written = write_file(path, image); !written) {
    return written;
  }
  fmt::print(stderr, "wrote {} ({}x{})\n", path, width, rows.size());
  return {};
}

}  // namespace

std::expected<void, std::string> write_pgm(const std::string& path, uint64_t width,
                                           const GreyRows& rows) {
  return write_netpbm(path, "P5", width, rows);
}

std::expected<void, std::string> write_ppm(const std::string& path, uint64_t width,
                                           const RgbRows& rows) {
  return write_netpbm(path, "P6", width, rows);
}

}  // namespace corvid::rxbench
