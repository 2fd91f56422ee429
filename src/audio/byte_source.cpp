/*
 * Serves the bytes of a memory block or a POSIX descriptor through one read and seek interface. A
 * path is opened first and then passes through the same checks as a descriptor handed in, and
 * these decide whether the source can seek. The decision is kept as the optional size: without
 * one, seek refuses. Memory keeps its own position, while a descriptor relies on the kernel's file
 * offset.
 */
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
    // at_ never passes the end, because read adds at most what is left and seek clamps, so the
    // subtraction cannot wrap; at the end n is 0.
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  std::optional<uint64_t> size() const override { return bytes_.size(); }
  std::expected<void, std::string> seek(uint64_t position) override {
    // The minimum is taken in 64 bits before narrowing. Seeking to 50 in 10 bytes leaves at_ at
    // 10, and the next read returns 0.
    at_ = static_cast<std::size_t>(std::min<uint64_t>(position, bytes_.size()));
    return {};
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t at_ = 0;
};

class FdSource final : public ByteSource {
 public:
  // `size` counts from byte `start` of the file, which is position 0 of the source.
  FdSource(int fd, bool owned, std::optional<uint64_t> size, uint64_t start)
      : fd_(fd), owned_(owned), size_(size), start_(start) {}
  // A copy would close the same descriptor a second time.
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
    if (::lseek(fd_, static_cast<off_t>(start_ + position), SEEK_SET) < 0) return std::unexpected(system_reason(errno));
    return {};
  }

 private:
  int fd_;
  bool owned_;
  std::optional<uint64_t> size_;
  uint64_t start_;
};

}  // namespace

std::unique_ptr<ByteSource> memory_source(std::span<const uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::expected<std::unique_ptr<ByteSource>, std::string> file_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_reason(errno));
  return descriptor_source(fd, true);
}

std::expected<std::unique_ptr<ByteSource>, std::string> descriptor_source(int fd, bool owned) {
  // No FdSource exists yet to close an owned descriptor, so each refusal does it here. The error
  // arrives by value, so close cannot overwrite it.
  const auto refuse = [&](int err) {
    if (owned) ::close(fd);
    return std::unexpected(system_reason(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(errno);
  // Opening a directory read-only succeeds, so without this check the failure would surface only
  // at the first read.
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
  // Only a regular file has a size to seek within; a pipe, a FIFO or a device is a stream. A file
  // handed over part way (`{ head -c 10; rxbench ...; } < f`) starts where its descriptor stands.
  std::optional<uint64_t> size;
  uint64_t start = 0;
  if (S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // A 100-byte file standing at byte 10 gets start 10 and size 90. An offset past the end would
    // wrap the subtraction, so that file is left as a stream.
    if (at >= 0 && at <= st.st_size) {
      start = static_cast<uint64_t>(at);
      size = static_cast<uint64_t>(st.st_size) - start;
    }
  }
  return std::make_unique<FdSource>(fd, owned, size, start);
}

}  // namespace corvid::audio
