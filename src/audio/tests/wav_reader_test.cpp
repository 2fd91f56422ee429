/*
 * Builds WAV images byte by byte and checks what the reader makes of them, both samples and error
 * texts. Sample and format bodies are wrapped into chunks and the chunks into a RIFF image, which
 * then reaches the reader from memory, through a simulated stream, or through a real file and
 * pipe. A shared helper drains a reader into one result, so a failure at opening and one during
 * reading are checked alike.
 */
#include "corvid/audio/wav_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace audio = corvid::audio;
using Bytes = std::vector<uint8_t>;

namespace {

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  // The low half goes first, so 0x7FFFF000 becomes 00 F0 FF 7F.
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// One chunk; `declared` overrides the size field, `pad` false leaves out the pad byte.
Bytes chunk(const std::string& id, const Bytes& body, std::optional<uint32_t> declared = {}, bool pad = true) {
  Bytes b(id.begin(), id.end());
  put32(b, declared.value_or(static_cast<uint32_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  // The size field never counts the pad: a 3-byte body declares 3 and takes 12 bytes with its
  // header. An explicit size also drops the pad, so the image ends exactly with the body.
  if (pad && !declared && body.size() % 2 == 1) b.push_back(0);
  return b;
}

// A 16-byte PCM format body. For 8000 Hz stereo it holds 32000 bytes per second and 4 bytes per
// frame. The bit depth starts at offset 14, which the 8-bit case below overwrites.
Bytes fmt_body(uint32_t rate, uint16_t channels = 1) {
  Bytes b;
  put16(b, 1);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * 2 * channels);
  put16(b, static_cast<uint16_t>(2 * channels));
  put16(b, 16);
  return b;
}

Bytes pcm(const std::vector<int16_t>& samples) {
  Bytes b;
  // The cast keeps the two's complement bits: -32768 becomes 0x8000, stored as 00 80.
  for (int16_t s : samples) put16(b, static_cast<uint16_t>(s));
  return b;
}

Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes b{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
  // The RIFF size leaves out the first 8 bytes and can be filled in only once the chunks are
  // appended. With no chunks the image is 12 bytes long and the field holds 4.
  const auto size = static_cast<uint32_t>(b.size() - 8);
  for (int k = 0; k < 4; ++k) b[4 + k] = static_cast<uint8_t>(size >> (8 * k));
  return b;
}

// A pipe as a reader sees it: no size, no seeking, a few bytes per read.
class TrickleSource final : public audio::ByteSource {
 public:
  explicit TrickleSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, std::string> read(std::span<uint8_t> out) override {
    // The limit depends on the position, so the short reads are the same in every run. With room
    // in the buffer they go 1, 2, 4, 1, 2, 4 bytes from the start, which cuts headers and samples
    // at awkward places. At the end n is 0.
    const std::size_t n = std::min({out.size(), bytes_.size() - at_, std::size_t{1} + at_ % 7});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  std::optional<uint64_t> size() const override { return std::nullopt; }
  std::expected<void, std::string> seek(uint64_t) override { return std::unexpected(std::string("stream")); }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

struct Read {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;
};

// Reads until an empty block, which marks the end. An error from open or from a later block
// becomes the result, and samples gathered before it are dropped.
std::expected<Read, std::string> read_all(std::unique_ptr<audio::ByteSource> source, std::size_t block) {
  auto reader = audio::WavReader::open(std::move(source));
  if (!reader) return std::unexpected(reader.error());
  Read r{reader->info().rate, reader->info().channels, {}};
  for (;;) {
    const auto got = reader->read(block);
    if (!got) return std::unexpected(got.error());
    if (got->empty()) break;
    // A block may be shorter than asked for, but never longer.
    EXPECT_LE(got->size(), block);
    r.samples.insert(r.samples.end(), got->begin(), got->end());
  }
  EXPECT_EQ(reader->frames_read(), r.samples.size());
  return r;
}

std::vector<float> scaled(const std::vector<float>& values) {
  std::vector<float> out;
  // Dividing by a power of two is exact for these values, so the tests can compare floats with
  // plain equality.
  for (float v : values) out.push_back(v / 32768.0f);
  return out;
}

}  // namespace

// Bytes joined on after riff() has run lie outside the RIFF size it wrote.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Files the reader takes, read from memory (seeking) and as a trickling stream, in blocks of
// several sizes.
TEST(WavReader, ReadsEveryLayout) {
  // Both ends of the 16-bit range: -32768 scales to exactly -1, and 32767 to just below 1.
  const std::vector<int16_t> a{0, 16384, -32768, 32767};
  struct Case {
    const char* name;
    Bytes file;
    uint32_t rate;
    uint16_t channels;
    std::vector<float> samples;  // in units of 1/32768
    bool as_stream = true;
  };
  // Mixing takes the mean of each frame: 1 and 2 give 1.5, -7 and 2 give -2.5, and 3, 6 and 9 give
  // 6. In the three-channel case a frame is 6 bytes, so the last 4 of its 10 bytes make no frame.
  const std::vector<Case> cases{
      {"mono", riff({chunk("fmt ", fmt_body(8000)), chunk("data", pcm(a))}), 8000, 1, {0, 16384, -32768, 32767}},
      {"stereo is mixed", riff({chunk("fmt ", fmt_body(11025, 2)), chunk("data", pcm({1, 2, -7, 2, 32767, 32767}))}),
       11025, 2, {1.5f, -2.5f, 32767}},
      {"three channels, a partial frame dropped",
       riff({chunk("fmt ", fmt_body(8000, 3)), chunk("data", pcm({3, 6, 9, 1, 1}))}), 8000, 3, {6}},
      {"odd chunks before the samples with their pad",
       riff({chunk("fmt ", fmt_body(12000)), chunk("LIST", {1, 2, 3}), chunk("data", pcm({5, 6}))}), 12000, 1, {5, 6}},
      {"data cut by the end of the file", riff({chunk("fmt ", fmt_body(12000)), chunk("data", pcm(a), 1000)}),
       12000, 1, {0, 16384, -32768, 32767}},
      {"sox's size for a pipe", riff({chunk("fmt ", fmt_body(12000)), chunk("data", pcm({7, 8}), 0x7FFFF000)}),
       12000, 1, {7, 8}},
      {"no data chunk", riff({chunk("fmt ", fmt_body(12000))}), 12000, 1, {}},
      {"no fmt chunk", riff({chunk("data", pcm({1}))}), 0, 1, {1}},
      {"bytes after the samples", concat(riff({chunk("fmt ", fmt_body(8000)), chunk("data", pcm({1}))}), {0, 0, 0, 0, 9, 0, 0, 0}),
       8000, 1, {1}, false},
      // A stream sees only what comes before the samples.
      {"the last fmt rules, even after the data",
       riff({chunk("fmt ", fmt_body(8000)), chunk("data", pcm({1})), chunk("fmt ", fmt_body(48000))}), 48000, 1, {1},
       false},
  };
  for (const auto& c : cases) {
    // One frame at a time, a size that does not divide four samples evenly, and one larger than
    // any case here.
    for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      for (const bool stream : {false, true}) {
        if (stream && !c.as_stream) continue;
        SCOPED_TRACE(testing::Message() << c.name << ", blocks of " << block << (stream ? ", stream" : ""));
        // The stream gets its own copy of the image, while the memory source only refers to
        // c.file, which must stay alive until read_all returns.
        auto source = stream ? std::unique_ptr<audio::ByteSource>(std::make_unique<TrickleSource>(c.file))
                             : audio::memory_source(c.file);
        const auto r = read_all(std::move(source), block);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->rate, c.rate);
        EXPECT_EQ(r->channels, c.channels);
        EXPECT_EQ(r->samples, scaled(c.samples));
      }
    }
  }
}

TEST(WavReader, KnowsTheLengthOfASeekableFile) {
  // Six samples take 12 bytes, which is three stereo frames of 4 bytes; the 400 in the size field
  // would mean 100.
  const Bytes file = riff({chunk("fmt ", fmt_body(8000, 2)), chunk("data", pcm({1, 2, 3, 4, 5, 6}), 400)});
  auto reader = audio::WavReader::open(audio::memory_source(file));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->info().frames, std::optional<uint64_t>(3));  // cut at the end, not the 100 declared
  auto streamed = audio::WavReader::open(std::make_unique<TrickleSource>(file));
  ASSERT_TRUE(streamed.has_value()) << streamed.error();
  // A stream has no size to hold the declared one against, so the frame count stays unset.
  EXPECT_EQ(streamed->info().frames, std::nullopt);
}

// What is refused, with the start of the reason, from memory and as a stream.
TEST(WavReader, RefusesWhatIsNoUsableWavFile) {
  struct Case {
    const char* name;
    Bytes file;
    std::string reason;
    std::string stream_reason;  // when the stream cannot tell as much; "" when it is the same
  };
  // The byte offsets in the reasons follow from these sizes. The RIFF header takes 12 bytes and
  // this chunk 24, so the next one starts at 36; the data chunk takes 12, so a second one starts
  // at 48.
  const Bytes fmt = chunk("fmt ", fmt_body(12000));
  const Bytes data = chunk("data", pcm({1, 2}));
  // In the 2^31 case, the 28 bytes after the header are the 16 of the format body plus the 12 of
  // the data chunk.
  const std::vector<Case> cases{
      {"empty", {}, "not a WAV file", ""},
      {"shorter than a RIFF header", Bytes{'R', 'I', 'F', 'F'}, "not a WAV file", ""},
      {"an MP3 named .wav", Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB}, "not a WAV file", ""},
      {"RIFF of something else", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a WAV file", ""},
      {"a second data chunk", riff({fmt, data, chunk("data", pcm({3}))}),
       "malformed file: a second \"data\" chunk at byte 48 (the first is at byte 36)", "-"},
      {"an odd chunk without its pad byte", riff({fmt, chunk("LIST", {1, 2, 3}, std::nullopt, false), data}),
       "malformed file: chunk \"LIST\" at byte 36 has an odd size and no pad byte after it", ""},
      {"a fmt chunk of 2^31 bytes", riff({chunk("fmt ", fmt_body(12000), 0x80000000u), data}),
       "malformed file: chunk \"fmt \" at byte 12 declares 2147483648 bytes, the file ends 28 bytes after its header",
       ""},
      {"a skipped chunk running past the end", riff({fmt, chunk("junk", {}, 0xFFFFFFFFu)}),
       "malformed file: chunk \"junk\" at byte 36 declares 4294967295 bytes", ""},
      {"a short fmt chunk", riff({chunk("fmt ", Bytes(4, 0)), data}),
       "malformed file: \"fmt \" chunk at byte 12 holds 4 bytes, at least 8 are needed", ""},
      {"a fmt chunk cut by the end", concat(riff({}), chunk("fmt ", Bytes(6, 0), 16)),
       "malformed file: \"fmt \" chunk at byte 12 holds 6 bytes, at least 8 are needed", ""},
      {"garbage where a chunk should be", riff({fmt, Bytes{0, 1, 2, 3, 4, 5, 6, 7}, data}),
       "malformed file: no chunk identifier at byte 36", ""},
      {"8-bit samples", riff({chunk("fmt ", [] { Bytes b = fmt_body(8000); b[14] = 8; return b; }()), data}),
       "unsupported format: 8-bit PCM, only 16-bit PCM is read", ""},
  };
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (stream ? ", stream" : ""));
      const std::string& want = stream && !c.stream_reason.empty() ? c.stream_reason : c.reason;
      auto source = stream ? std::unique_ptr<audio::ByteSource>(std::make_unique<TrickleSource>(c.file))
                           : audio::memory_source(c.file);
      const auto r = read_all(std::move(source), 256);
      if (want == "-") {  // a stream reads the first data chunk and never sees the second
        EXPECT_TRUE(r.has_value());
        continue;
      }
      ASSERT_FALSE(r.has_value());
      // Only the start is compared, since some expected texts stop before the message does. The
      // full message is printed on a mismatch.
      EXPECT_EQ(r.error().substr(0, want.size()), want) << r.error();
    }
  }
}

namespace {

// Only the name is made here; the test creates the file. The destructor removes it even when a
// failed ASSERT leaves the test early.
struct TempFile {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("wav-reader-" + std::to_string(std::random_device{}()) + ".wav")).string();
  ~TempFile() { std::remove(path.c_str()); }
};

}  // namespace

// The real descriptors: a regular file seeks, a pipe is read as a stream, a directory and a missing
// file give the system's reason.
TEST(WavReader, FilesAndPipes) {
  std::vector<int16_t> values(10000);
  // Products past 32767 wrap: index 4682 gives 32774, stored as -32762. Neighbouring samples
  // always differ, so a lost or repeated block would show.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i * 7);
  const Bytes file = riff({chunk("LIST", {1, 2, 3}), chunk("fmt ", fmt_body(12000)), chunk("data", pcm(values), 0x7FFFF000)});
  TempFile tmp;
  {
    std::FILE* f = std::fopen(tmp.path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The size declared by a pipe writer: in a regular file the data are cut at its end.
    std::fwrite(file.data(), 1, file.size(), f);
    // Closing flushes the buffered bytes, which must be on file before the reader opens the path.
    std::fclose(f);
  }
  std::vector<float> want;
  for (int16_t v : values) want.push_back(static_cast<float>(v) / 32768.0f);

  auto from_file = audio::WavReader::open_file(tmp.path);
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  EXPECT_EQ(from_file->info().frames, std::optional<uint64_t>(values.size()));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe holds a limited amount and a full one blocks the writer, so writing runs beside the
  // reading. The thread must close its end when done: the declared size is far beyond the real
  // data, and only the end of the stream stops the reader.
  std::thread writer([&] {
    for (std::size_t at = 0; at < file.size();) {
      // An odd write size lets boundaries fall in the middle of a 2-byte sample.
      const ssize_t n = ::write(fds[1], file.data() + at, std::min<std::size_t>(777, file.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  const auto piped = read_all(*audio::descriptor_source(fds[0], true), 1024);
  // Joined before the next ASSERT, because returning from the test with the thread still joinable
  // would terminate the program.
  writer.join();
  ASSERT_TRUE(piped.has_value()) << piped.error();
  EXPECT_EQ(piped->samples, want);

  const auto whole = audio::read_wav_file(tmp.path);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->samples, want);
  // This function puts the path before the reason, whereas open_file below gives the bare reason.
  EXPECT_EQ(audio::read_wav_file("/nonexistent/x.wav").error(), "/nonexistent/x.wav: No such file or directory");

  EXPECT_EQ(audio::WavReader::open_file("/nonexistent/x.wav").error(), "No such file or directory");
  EXPECT_EQ(audio::WavReader::open_file(std::filesystem::temp_directory_path().string()).error(), "Is a directory");
}

TEST(ReadWav, WholeImage) {
  // Two samples of -32768 sum to -65536, beyond 16 bits, yet their mean must come out as exactly
  // -1. The image is a temporary that lasts until the call is over, which is enough because the
  // result owns its samples.
  const auto audio = audio::read_wav(riff({chunk("fmt ", fmt_body(8000, 2)), chunk("data", pcm({-32768, -32768, 2, 4}))}));
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->rate, 8000u);
  EXPECT_EQ(audio->channels, 2u);
  EXPECT_EQ(audio->samples, (std::vector<float>{-1.0f, 3.0f / 32768.0f}));
}
