#include "corvid/audio/wav_reader.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace corvid::audio {
namespace {

constexpr std::size_t kRiffHeaderBytes = 12;
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr uint32_t kFmtMinBytes = 8;     // up to the rate
constexpr std::size_t kFmtReadBytes = 40;  // the extensible header names its format by byte 26
// Writers that cannot seek back to fix the header announce a "data" size they cannot know: sox
// writes 0x7FFFF000 to a pipe, others 0 or 0xFFFFFFFF. In a stream such a size means "to the end".
constexpr uint32_t kStreamedDataSize = 0x7FFFF000;

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A RIFF chunk identifier is four printable ASCII characters.
bool is_fourcc(std::span<const uint8_t> id) {
  return std::all_of(id.begin(), id.begin() + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

std::string id_text(std::span<const uint8_t> id) { return std::string(id.begin(), id.begin() + 4); }

std::unexpected<std::string> malformed(std::string what) {
  return std::unexpected("malformed file: " + what);
}

// Reads until `out` is full or the source ends; the count read.
std::expected<std::size_t, std::string> read_fully(ByteSource& source, std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = source.read(out.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Reads and drops `count` bytes of a stream; the count actually dropped (short at the end).
std::expected<uint64_t, std::string> skip(ByteSource& source, uint64_t count) {
  std::array<uint8_t, 65536> sink{};
  uint64_t done = 0;
  while (done < count) {
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(sink.size(), count - done));
    const auto n = read_fully(source, std::span(sink).first(want));
    if (!n) return std::unexpected(n.error());
    done += *n;
    if (*n < want) break;
  }
  return done;
}

struct Format {
  uint32_t rate = 0;
  uint16_t channels = 1;
  std::string refused;  // why the samples are not 16-bit PCM, "" when they are
};

// The rate, the channels and whether the samples are the 16-bit PCM this reader decodes. A body
// too short to name the sample width (under 16 bytes) is taken as 16-bit; only the rate is needed.
Format parse_fmt(std::span<const uint8_t> body) {
  Format f;
  f.rate = le32(body, 4);
  f.channels = std::max<uint16_t>(le16(body, 2), 1);
  uint16_t tag = le16(body, 0);
  const uint16_t bits = body.size() >= 16 ? le16(body, 14) : 16;
  if (tag == kTagExtensible && body.size() >= 26) tag = le16(body, 24);
  if (tag == kTagPcm && bits == 16) return f;
  if (tag == kTagPcm) {
    f.refused = fmt::format("{}-bit PCM, only 16-bit PCM is read", bits);
  } else if (tag == kTagFloat) {
    f.refused = fmt::format("{}-bit float, only 16-bit PCM is read", bits);
  } else {
    f.refused = fmt::format("format tag {:#06x}, {} bits, only 16-bit PCM is read", tag, bits);
  }
  return f;
}

std::unexpected<std::string> short_fmt(uint64_t at, uint64_t size) {
  return malformed(fmt::format("\"fmt \" chunk at byte {} holds {} bytes, at least {} are needed", at,
                               size, kFmtMinBytes));
}

std::unexpected<std::string> runs_past_end(std::span<const uint8_t> id, uint64_t at, uint64_t size,
                                           uint64_t left) {
  return malformed(fmt::format("chunk \"{}\" at byte {} declares {} bytes, the file ends {} bytes after its header",
                               id_text(id), at, size, left));
}

// The last chunk seen, to tell a missing pad byte from other damage.
struct OddChunk {
  std::string id;
  uint64_t at = 0;
  uint8_t pad = 0;  // the byte read as its pad
};

// What to say about a chunk header at `at` whose identifier is not one: when the chunk before had
// an odd size and its "pad byte" followed by the first three bytes here form an identifier, that
// chunk had no pad byte.
std::unexpected<std::string> no_identifier(std::span<const uint8_t> header, uint64_t at,
                                           const std::optional<OddChunk>& odd) {
  if (odd) {
    const std::array<uint8_t, 4> shifted{odd->pad, header[0], header[1], header[2]};
    if (is_fourcc(shifted)) {
      return malformed(fmt::format("chunk \"{}\" at byte {} has an odd size and no pad byte after it", odd->id,
                                   odd->at));
    }
  }
  return malformed(fmt::format("no chunk identifier at byte {}", at));
}

// The structure of a source that can seek: every chunk header, in any order.
struct Layout {
  Format format;
  uint64_t data_at = 0;
  uint64_t data_bytes = 0;
};

std::expected<Layout, std::string> scan_chunks(ByteSource& source, uint64_t size) {
  Layout layout;
  std::optional<uint64_t> data_chunk;  // its header's position
  std::optional<OddChunk> odd;
  std::array<uint8_t, kFmtReadBytes> body{};
  uint64_t pos = kRiffHeaderBytes;
  while (size - pos >= kChunkHeaderBytes) {
    std::array<uint8_t, kChunkHeaderBytes> header{};
    if (auto seeked = source.seek(pos); !seeked) return std::unexpected(seeked.error());
    if (auto n = read_fully(source, header); !n) return std::unexpected(n.error());
    if (!is_fourcc(header)) {
      if (data_chunk) break;  // bytes after the chunks that matter
      return no_identifier(header, pos, odd);
    }
    const uint64_t declared = le32(header, 4);
    const uint64_t begin = pos + kChunkHeaderBytes;
    const uint64_t left = size - begin;
    const std::string_view id(reinterpret_cast<const char*>(header.data()), 4);
    if (id == "data") {
      if (data_chunk) {
        return malformed(fmt::format("a second \"data\" chunk at byte {} (the first is at byte {})", pos, *data_chunk));
      }
      data_chunk = pos;
      layout.data_at = begin;
      layout.data_bytes = std::min(declared, left);  // a recording cut short reads to its end
    } else if (declared > left) {
      if (data_chunk) break;
      // Reading on from here would take the chunks behind it for part of its body.
      if (id == "fmt " && left < kFmtMinBytes) return short_fmt(pos, left);
      return runs_past_end(header, pos, declared, left);
    } else if (id == "fmt ") {
      if (declared < kFmtMinBytes) return short_fmt(pos, declared);
      const auto want = std::span(body).first(static_cast<std::size_t>(std::min<uint64_t>(declared, body.size())));
      auto n = read_fully(source, want);
      if (!n) return std::unexpected(n.error());
      layout.format = parse_fmt(want.first(*n));
    }
    const uint64_t next = begin + declared + (declared & 1);  // chunks are padded to even length
    if (next >= size) break;
    odd.reset();
    if (declared & 1) {
      std::array<uint8_t, 1> pad{};
      if (auto seeked = source.seek(next - 1); !seeked) return std::unexpected(seeked.error());
      if (auto n = read_fully(source, pad); !n) return std::unexpected(n.error());
      odd = OddChunk{id_text(header), pos, pad[0]};
    }
    pos = next;
  }
  return layout;
}

// The structure of a stream up to its "data" chunk; false in `found` when the stream ends first.
struct StreamStart {
  Format format;
  bool found = false;
  std::optional<uint64_t> data_bytes;  // nothing: to the end of the stream
};

std::expected<StreamStart, std::string> read_stream_chunks(ByteSource& source) {
  StreamStart start;
  std::optional<OddChunk> odd;
  std::array<uint8_t, kFmtReadBytes> body{};
  uint64_t pos = kRiffHeaderBytes;
  for (;;) {
    std::array<uint8_t, kChunkHeaderBytes> header{};
    const auto got = read_fully(source, header);
    if (!got) return std::unexpected(got.error());
    if (*got < header.size()) return start;
    if (!is_fourcc(header)) return no_identifier(header, pos, odd);
    const uint32_t declared = le32(header, 4);
    const std::string_view id(reinterpret_cast<const char*>(header.data()), 4);
    if (id == "data") {
      start.found = true;
      if (declared != 0 && declared < kStreamedDataSize) start.data_bytes = declared;
      return start;
    }
    uint64_t body_read = 0;
    if (id == "fmt ") {
      if (declared < kFmtMinBytes) return short_fmt(pos, declared);
      const auto want = std::span(body).first(static_cast<std::size_t>(std::min<uint64_t>(declared, body.size())));
      const auto n = read_fully(source, want);
      if (!n) return std::unexpected(n.error());
      if (*n < want.size()) {
        if (*n < kFmtMinBytes) return short_fmt(pos, *n);
        return runs_past_end(header, pos, declared, *n);
      }
      start.format = parse_fmt(want);
      body_read = want.size();
    }
    const auto skipped = skip(source, declared - body_read);
    if (!skipped) return std::unexpected(skipped.error());
    if (*skipped < declared - body_read) return runs_past_end(header, pos, declared, body_read + *skipped);
    odd.reset();
    if (declared & 1) {
      std::array<uint8_t, 1> pad{};
      const auto n = read_fully(source, pad);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return start;
      odd = OddChunk{id_text(header), pos, pad[0]};
    }
    pos += kChunkHeaderBytes + declared + (declared & 1);
  }
}

}  // namespace

WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

std::expected<WavReader, std::string> WavReader::open(std::unique_ptr<ByteSource> source) {
  std::array<uint8_t, kRiffHeaderBytes> riff{};
  const auto got = read_fully(*source, riff);
  if (!got) return std::unexpected(got.error());
  const auto tag = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(riff.data() + at), 4); };
  if (*got < riff.size() || tag(0) != "RIFF" || tag(8) != "WAVE") {
    return std::unexpected(std::string("not a WAV file"));
  }
  WavReader reader;
  Format format;
  if (const auto size = source->size()) {
    const auto layout = scan_chunks(*source, *size);
    if (!layout) return std::unexpected(layout.error());
    format = layout->format;
    if (auto seeked = source->seek(layout->data_at); !seeked) return std::unexpected(seeked.error());
    reader.data_left_ = layout->data_bytes;
    reader.info_.frames = layout->data_bytes / (2 * uint64_t{format.channels});
  } else {
    const auto start = read_stream_chunks(*source);
    if (!start) return std::unexpected(start.error());
    format = start->format;
    reader.data_left_ = start->found ? start->data_bytes : uint64_t{0};
    if (!start->found) reader.info_.frames = 0;
  }
  // Samples of another width read as 16-bit ones would be noise that decodes to garbage.
  if (!format.refused.empty()) return std::unexpected("unsupported format: " + format.refused);
  reader.info_.rate = format.rate;
  reader.info_.channels = format.channels;
  reader.source_ = std::move(source);
  return reader;
}

std::expected<WavReader, std::string> WavReader::open_file(const std::string& path) {
  auto source = file_source(path);
  if (!source) return std::unexpected(source.error());
  return open(std::move(*source));
}

std::expected<std::span<const float>, std::string> WavReader::read(std::size_t max_frames) {
  const std::size_t frame_bytes = 2 * std::size_t{info_.channels};
  uint64_t want = uint64_t{max_frames} * frame_bytes;
  if (data_left_) want = std::min(want, *data_left_);
  bytes_.resize(static_cast<std::size_t>(want));
  // The whole block unless the samples end, so that blocks (and the times derived from them) do
  // not depend on how a pipe happens to deliver its bytes.
  const auto got = read_fully(*source_, bytes_);
  if (!got) return std::unexpected(got.error());
  if (data_left_) *data_left_ -= *got;
  if (*got < want) data_left_ = 0;  // the end: a partial frame is dropped
  const std::size_t frames = *got / frame_bytes;
  block_.resize(frames);
  const float scale = 1.0f / (32768.0f * static_cast<float>(info_.channels));
  for (std::size_t f = 0; f < frames; ++f) {
    int32_t sum = 0;
    for (std::size_t c = 0; c < info_.channels; ++c) {
      sum += static_cast<int16_t>(le16(bytes_, f * frame_bytes + 2 * c));
    }
    block_[f] = info_.channels == 1 ? static_cast<float>(sum) / 32768.0f : static_cast<float>(sum) * scale;
  }
  frames_read_ += frames;
  return std::span<const float>(block_);
}

namespace {

std::expected<WavAudio, std::string> read_all(std::expected<WavReader, std::string> reader) {
  if (!reader) return std::unexpected(reader.error());
  WavAudio audio;
  audio.rate = reader->info().rate;
  audio.channels = reader->info().channels;
  audio.samples.reserve(static_cast<std::size_t>(reader->info().frames.value_or(0)));
  for (;;) {
    const auto block = reader->read(65536);
    if (!block) return std::unexpected(block.error());
    if (block->empty()) return audio;
    audio.samples.insert(audio.samples.end(), block->begin(), block->end());
  }
}

}  // namespace

std::expected<WavAudio, std::string> read_wav(std::span<const uint8_t> bytes) {
  return read_all(WavReader::open(memory_source(bytes)));
}

std::expected<WavAudio, std::string> read_wav_file(const std::string& path) {
  auto audio = read_all(WavReader::open_file(path));
  if (!audio) return std::unexpected(path + ": " + audio.error());
  return audio;
}

}  // namespace corvid::audio
