#pragma once
// Where the bytes of an audio file come from: memory, a file, or a stream such as a pipe. A
// source whose size is known can also seek; a stream can only be read on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvid::audio {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes; 0 only at the end. A failure carries the system's reason.
  virtual std::expected<std::size_t, std::string> read(std::span<uint8_t> out) = 0;
  // The total size, for a source that can seek; nothing for a stream.
  virtual std::optional<uint64_t> size() const = 0;
  // To a byte position below or at size(); refused by a stream.
  virtual std::expected<void, std::string> seek(uint64_t position) = 0;
};

// The bytes are not copied: they must outlive the source.
std::unique_ptr<ByteSource> memory_source(std::span<const uint8_t> bytes);

// A file opened for reading; a regular file can seek, anything else (a FIFO, a character device)
// is read as a stream. The failure is the system's reason ("No such file or directory").
std::expected<std::unique_ptr<ByteSource>, std::string> file_source(const std::string& path);

// An open descriptor (standard input: `descriptor_source(0, false)`): a regular file can seek from
// where the descriptor stands, anything else is a stream. `owned` closes it with the source.
std::expected<std::unique_ptr<ByteSource>, std::string> descriptor_source(int fd, bool owned);

}  // namespace corvid::audio
