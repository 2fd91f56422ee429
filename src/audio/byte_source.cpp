#include "corvid/audio/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvid::audio {
namespace {

std::string system_reason(int err) { return std::strerror(err); }

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  std::optional<uint64_t> size() const override { return bytes_.size(); }
  std::expected<void, std::string> seek(uint64_t position) override {
    at_ = static_cast<std::size_t>(std::min<uint64_t>(position, bytes_.size()));
    return {};
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t at_ = 0;
};

class FdSource final : public ByteSource {
 public:
  FdSource(int fd, bool owned, std::optional<uint64_t> size) : fd_(fd), owned_(owned), size_(size) {}
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  ~FdSource() override {
    if (owned_) ::close(fd_);
  }
  std::expected<std::size_t, std::string> read(std::span<uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(system_reason(errno));  // e.g. "Is a directory"
    }
  }
  std::optional<uint64_t> size() const override { return size_; }
  std::expected<void, std::string> seek(uint64_t position) override {
    if (!size_) return std::unexpected(std::string("a stream cannot seek"));
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return std::unexpected(system_reason(errno));
    return {};
  }

 private:
  int fd_;
  bool owned_;
  std::optional<uint64_t> size_;
};

}  // namespace

std::unique_ptr<ByteSource> memory_source(std::span<const uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::expected<std::unique_ptr<ByteSource>, std::string> file_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_reason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_reason(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(system_reason(EISDIR));
  }
  // Only a regular file has a size to seek within; a FIFO or a device is a stream.
  std::optional<uint64_t> size;
  if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  return std::make_unique<FdSource>(fd, true, size);
}

std::unique_ptr<ByteSource> stream_source(int fd, bool owned) {
  return std::make_unique<FdSource>(fd, owned, std::nullopt);
}

}  // namespace corvid::audio
