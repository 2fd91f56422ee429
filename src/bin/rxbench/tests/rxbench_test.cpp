/*
 * Tests rxbench from its pure functions outward: WAV parsing and writing, argument parsing and
 * text printing are called directly, then the built program is run as a child process on files and
 * against loopback simulators. The builders from put16 to riff compose WAV images byte by byte, so
 * that both whole and cut-off layouts can be stated. Runs of the program are judged by exit
 * status, standard output (decodes and verdicts) and standard error (traces and errors)
 * separately. A simulator has to exist before the program starts, since its port goes into the
 * arguments, and must stay alive until the program ends. Expected decodes of the slotted modes are
 * computed by calling the same library in-process, so those tests check reading, slot cutting and
 * printing rather than the decoders themselves.
 */
#include "corvid/ft8/ft8.hpp"
#include "corvid/openwebrx/decimator4.hpp"
#include "corvid/receiver/base64.hpp"
#include "corvid/receiver/kiwi.hpp"
#include "corvid/rxbench/args.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/dispatch.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/rxbench/survey.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"
#include "corvid/testing/audio_convert.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/process.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/test_cert.hpp"
#include "corvid/testing/threads.hpp"
#include "corvid/testing/wspr.hpp"
#include "corvid/wspr/wspr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiwi_listen.hpp"
#include "live_pictures.hpp"
#include "slot_files.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rx = corvid::rxbench;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // The name holds two random draws, so test processes that run at the same time get separate
  // folders. create_directories accepts a folder that exists already without complaint, which
  // leaves the name alone to keep them apart.
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("rxbench-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing: a destructor is noexcept, so
    // an exception here would end the whole test process. A folder that cannot be removed is
    // simply left.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Appends the low byte first, as RIFF wants: 0x1234 becomes 34 12. put32 builds on it and sends
// the low half first, so 12000 (0x2EE0) becomes E0 2E 00 00.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// One RIFF chunk; `declared` overrides the size field (to describe a truncated chunk).
Bytes chunk(const std::string& id, const Bytes& body, std::optional<uint32_t> declared = {}) {
  Bytes b(id.begin(), id.end());
  // With `declared` the size field and the body may disagree: chunk("data", pcm(a), 1000) claims
  // 1000 bytes and carries 8.
  put32(b, declared.value_or(static_cast<uint32_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  // RIFF chunks start on even offsets, so an odd body is followed by one zero byte that the size
  // field does not count: {1, 2, 3} gives size 3 and four bytes. A chunk with a declared size gets
  // no pad, because it has to end exactly where the described file was cut.
  if (!declared && body.size() % 2 == 1) {
    b.push_back(0);  // pad byte
  }
  return b;
}

Bytes fmt_body(uint32_t rate, uint16_t channels = 1, uint16_t tag = 1, uint16_t bits = 16) {
  // Bytes per frame, from which the byte rate follows: 16 bits and 2 channels give 4, and at 11025
  // Hz 44100 bytes per second. The product below is unsigned and wraps at 32 bits, as with the
  // rate 4294967295 used further down, which gives 4294967294. The body is 16 bytes long.
  const auto block = static_cast<uint16_t>(bits / 8 * channels);
  Bytes b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * block);
  put16(b, block);
  put16(b, bits);
  return b;
}

// The 40-byte "fmt " body of WAVE_FORMAT_EXTENSIBLE, whose sub-format GUID names the real format.
Bytes extensible_fmt_body(uint32_t rate, uint16_t sub_format, uint16_t bits) {
  Bytes b = fmt_body(rate, 1, 0xFFFE, bits);
  // The 22 bytes counted here are the valid bits (2), the channel mask (4) and the GUID (16). With
  // the 16 bytes of fmt_body and this 2-byte size they make up the 40.
  put16(b, 22);    // extension size
  put16(b, bits);  // valid bits
  put32(b, 4);     // channel mask: front centre
  // The first two bytes of the GUID carry the format tag, and the 14 bytes after it are the same
  // for each tag. Passing 1 or 3 here therefore switches the chunk between integer PCM and float.
  put16(b, sub_format);
  const Bytes guid_tail{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), guid_tail.begin(), guid_tail.end());
  return b;
}

Bytes pcm(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples) {
    // The cast keeps the two's complement pattern, so -2 becomes 0xFFFE and is stored as FE FF.
    put16(b, static_cast<uint16_t>(s));
  }
  return b;
}

Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body;
  for (const auto& c : chunks) {
    body.insert(body.end(), c.begin(), c.end());
  }
  Bytes b{'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own 8 bytes but counts the "WAVE" tag, hence the 4. riff({}) is
  // thus a 12-byte file that declares 4.
  put32(b, static_cast<uint32_t>(body.size() + 4));
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// `a` is taken by value, so a caller's named vector stays as it was, and calls can be nested to
// join more than two parts.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// gtest's ASSERT macros return from the function they stand in and need it to return void. A
// failed write therefore marks the test as failed and leaves this helper, while the calling test
// runs on.
void write_bytes(const std::string& path, const Bytes& bytes) {
  ASSERT_TRUE(rx::write_file(path, bytes).has_value()) << path;
}

Bytes read_bytes(const std::string& path) {
  auto bytes = rx::read_file(path);
  // EXPECT instead of ASSERT, since this function returns a value. An unreadable file marks the
  // test as failed and the caller goes on with no bytes, so tests that index into the result check
  // its size first where the length is in doubt.
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or(Bytes{});
}

std::vector<float> scaled(const std::vector<int16_t>& samples) {
  std::vector<float> out;
  for (int16_t s : samples) {
    // Dividing by a power of two is exact for 16-bit values in a float, which is why the tests may
    // compare whole vectors with EXPECT_EQ: -32768 becomes -1.0 and 16384 becomes 0.5.
    out.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WAV reader, on real files

TEST(ReadWav, ChunkLayouts) {
  const std::vector<int16_t> a{0, 16384, -32768, 32767};
  const std::vector<int16_t> b{-1, 1};
  struct Case {
    const char* name;
    Bytes file;
    uint32_t rate;
    std::vector<int16_t> samples;
  };
  // A missing fmt chunk reads as rate 0 and a missing data chunk as no samples; neither is an
  // error. In the stereo row the pairs (2, 4), (6, 8) and (10, 12) average to 3, 7 and 11. The row
  // with the odd final byte declares 5 bytes, which is two samples and half of a third, and the
  // half must not become a sample.
  const std::vector<Case> cases{
      {"empty data", riff({chunk("fmt ", fmt_body(8000)), chunk("data", {})}), 8000, {}},
      {"no fmt chunk", riff({chunk("data", pcm(a))}), 0, a},
      {"no data chunk", riff({chunk("fmt ", fmt_body(12000))}), 12000, {}},
      // Two channels come back mixed to mono at the header's rate.
      {"stereo", riff({chunk("fmt ", fmt_body(11025, 2)), chunk("data", pcm({2, 4, 6, 8, 10, 12}))}),
       11025, {3, 7, 11}},
      {"data runs past the end", riff({chunk("fmt ", fmt_body(12000)), chunk("data", pcm(a), 1000)}),
       12000, a},
      {"odd final byte dropped",
       riff({chunk("fmt ", fmt_body(12000)), chunk("data", concat(pcm(b), {0x7f}), 5)}), 12000, b},
      {"odd-sized chunk is padded",
       riff({chunk("fmt ", fmt_body(12000)), chunk("LIST", {1, 2, 3}), chunk("data", pcm(b))}),
       12000, b},
      {"last fmt wins",
       riff({chunk("fmt ", fmt_body(8000)), chunk("data", pcm(b)), chunk("fmt ", fmt_body(48000))}),
       48000, b},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file("in.wav");
    write_bytes(path, c.file);
    const auto audio = rx::read_wav(read_bytes(path));
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->rate, c.rate);
    EXPECT_EQ(audio->samples, scaled(c.samples));
  }
}

TEST(ReadWav, SampleScaling) {
  const auto audio = rx::read_wav(riff({chunk("fmt ", fmt_body(8000)), chunk("data", pcm({-32768, 16384, 32767}))}));
  ASSERT_TRUE(audio.has_value());
  ASSERT_EQ(audio->samples.size(), 3u);
  EXPECT_EQ(audio->samples[0], -1.0f);
  EXPECT_EQ(audio->samples[1], 0.5f);
  // The scale is 1/32768 on both sides of zero, so the lowest sample reaches -1 exactly and the
  // highest stays just under 1, at 32767/32768.
  EXPECT_LT(audio->samples[2], 1.0f);
}

TEST(ReadWav, ShortFmtChunkIsMalformed) {
  // A fmt body needs 16 bytes to be complete. Size 7 also brings in the pad byte, so the data
  // chunk behind it still starts where a reader that honours padding looks for it. The error has
  // to name the chunk, since a missing fmt chunk is no error at all.
  for (uint32_t size : {0u, 4u, 7u}) {
    SCOPED_TRACE(size);
    const auto audio = rx::read_wav(riff({chunk("fmt ", Bytes(size, 0)), chunk("data", pcm({1}))}));
    ASSERT_FALSE(audio.has_value());
    EXPECT_NE(audio.error().find("fmt "), std::string::npos) << audio.error();
  }
  // A fmt chunk that claims 16 bytes but is cut after 6 by the end of the file is short too.
  EXPECT_FALSE(rx::read_wav(concat(riff({}), chunk("fmt ", Bytes(6, 0), 16))).has_value());
}

// ---------------------------------------------------------------------------------------------
// WAV and PGM writers

TEST(WriteWav, HeaderOnlyWhenSilent) {
  TempDir dir;
  const auto path = dir.file("out.wav");
  ASSERT_TRUE(rx::write_wav(path, 12000, std::span<const uint8_t>{}).has_value());
  // Size 36 is the "WAVE" tag (4), the whole fmt chunk (8 + 16) and the data chunk's own header
  // (8). With no samples the file is exactly this 44-byte header.
  const Bytes expected = concat(concat(Bytes{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E'},
                                       chunk("fmt ", fmt_body(12000))),
                                Bytes{'d', 'a', 't', 'a', 0, 0, 0, 0});
  EXPECT_EQ(read_bytes(path), expected);
}

TEST(WriteWav, RoundTripsAndReplaces) {
  TempDir dir;
  const auto path = dir.file("out.wav");
  std::vector<int16_t> long_capture(5000, 1234);
  ASSERT_TRUE(rx::write_wav(path, 8000, long_capture).has_value());
  const std::vector<int16_t> capture{0, -1, 32767, -32768, 12};
  ASSERT_TRUE(rx::write_wav(path, 12000, capture).has_value());
  const Bytes file = read_bytes(path);
  // Five samples take 10 bytes behind the 44-byte header. The first capture made a file of 10044
  // bytes, so anything left over from it would show in this size.
  ASSERT_EQ(file.size(), 44u + 10u);  // the longer file is gone, not overwritten in place
  // Joining the two low bytes is enough for sizes this small: 46 is 36 + 10.
  EXPECT_EQ(file[4] | file[5] << 8, 46);
  EXPECT_EQ(file[40] | file[41] << 8, 10);
  const auto audio = rx::read_wav(file);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->rate, 12000u);
  EXPECT_EQ(audio->samples, scaled(capture));
}

// The header of a WAV file as the file holds it now: rate, RIFF size, data size.
struct WavHeader {
  // The order matters to the braced comparisons in the tests: WavHeader{12000, 46, 10} would be 5
  // samples at 12000 Hz, the RIFF size being the data size plus 36.
  uint32_t rate, riff_size, data_size;
  bool operator==(const WavHeader&) const = default;
};
// Reads fixed offsets, so it holds only for files whose 16-byte fmt chunk comes first and whose
// data chunk follows directly, as the writers here produce them. The file must have at least 44
// bytes, because nothing checks the range.
WavHeader header_of(const Bytes& file) {
  const auto le32 = [&](std::size_t at) {
    return static_cast<uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
  };
  return {le32(24), le32(4), le32(40)};
}

// A recording is read back after every step without finishing it: a program killed at any point
// leaves a valid file of what it had received.
TEST(WavWriter, ValidAfterEveryAppendUpToItsLimit) {
  TempDir dir;
  const auto path = dir.file("rec.wav");
  write_bytes(path, Bytes(1000, 0x55));  // an older, longer file is emptied at once
  // The last argument bounds the audio bytes, not the file: 10 bytes are five samples, and the
  // file can grow to 54 bytes.
  auto wav = rx::WavWriter::create(path, 12000, 10);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  // Creation alone already writes the complete header with a data size of 0, so a recording that
  // never receives audio is still a readable file.
  EXPECT_EQ(read_bytes(path).size(), 44u);
  EXPECT_EQ(header_of(read_bytes(path)), (WavHeader{12000, 36, 0}));

  struct Step {
    Bytes bytes;
    uint32_t rate;
    rx::WavWriter::Appended outcome;
    std::vector<int16_t> file_samples;
  };
  using A = rx::WavWriter::Appended;
  // Each step appends to the same writer, and the last column is the whole file afterwards. In the
  // third step 4 of the 10 bytes are used, so of the 8 offered only 6 fit: 3, 4 and 5 are kept, 6
  // is dropped and the outcome is Full. An append to a full writer is reported as Full too, not as
  // an error. The rate field follows each call, even one without samples.
  const std::vector<Step> steps{
      {pcm({1, -2}), 8000, A::All, {1, -2}},            // the rate follows the audio
      {{}, 11025, A::All, {1, -2}},                     // a rate change without samples
      {pcm({3, 4, 5, 6}), 8000, A::Full, {1, -2, 3, 4, 5}},  // only what fits in 10 bytes
      {pcm({7}), 8000, A::Full, {1, -2, 3, 4, 5}},      // and nothing after that
  };
  for (const auto& step : steps) {
    const auto appended = wav->append(step.bytes, step.rate);
    ASSERT_TRUE(appended.has_value()) << appended.error();
    EXPECT_EQ(*appended, step.outcome);
    const Bytes file = read_bytes(path);
    // Two bytes per sample. Both size fields have to agree with the real file length after each
    // step, because finish has not been called yet.
    const auto data = static_cast<uint32_t>(step.file_samples.size() * 2);
    EXPECT_EQ(file.size(), 44u + data);
    EXPECT_EQ(header_of(file), (WavHeader{step.rate, data + 36, data}));
    const auto audio = rx::read_wav(file);
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->samples, scaled(step.file_samples));
  }
  EXPECT_TRUE(wav->full());
  EXPECT_EQ(wav->data_bytes(), 10u);
  EXPECT_TRUE(wav->finish().has_value());
  // finish adds nothing to a file that is already consistent: 44 + 10 bytes.
  EXPECT_EQ(read_bytes(path).size(), 54u);
  // The real limit leaves room for the RIFF size field: 36 + data must fit in 32 bits.
  EXPECT_LE(rx::kWavMaxDataBytes + 36, 0xFFFFFFFFull);
  // An even limit never splits a 16-bit sample when the last append is cut down to what fits.
  EXPECT_EQ(rx::kWavMaxDataBytes % 2, 0u);
}

TEST(WritePgm, ThreeByTwo) {
  TempDir dir;
  const auto path = dir.file("pic.pgm");
  ::testing::internal::CaptureStderr();
  // The height in the header is the number of rows passed, while the width is the argument.
  // Standard error is captured around the call because the writer reports the finished file there.
  const auto written = rx::write_pgm(path, 3, {{1, 2, 3}, {4, 5, 6}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::string header = "P5\n3 2\n255\n";
  Bytes expected(header.begin(), header.end());
  expected.insert(expected.end(), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(read_bytes(path), expected);
  EXPECT_EQ(err, "wrote " + path + " (3x2)\n");
}

TEST(WritePgm, RowsAreNotCheckedAgainstWidth) {
  TempDir dir;
  const auto path = dir.file("ragged.pgm");
  ::testing::internal::CaptureStderr();
  // The header promises 4x3, that is 12 pixels, but only the three bytes given are written.
  // Filling rows up to the width is therefore the caller's task.
  ASSERT_TRUE(rx::write_pgm(path, 4, {{9}, {}, {7, 7}}).has_value());
  ::testing::internal::GetCapturedStderr();
  const std::string header = "P5\n4 3\n255\n";
  Bytes expected(header.begin(), header.end());
  expected.insert(expected.end(), {9, 7, 7});
  EXPECT_EQ(read_bytes(path), expected);
}

TEST(Files, SystemReasons) {
  TempDir dir;
  const auto missing_dir = dir.file("nope/out");
  // The functions return the bare system text, with neither the path nor the operation. The caller
  // adds those, as rx::fail does below, and text added here as well would appear twice in the
  // program's messages.
  EXPECT_EQ(rx::read_file(dir.file("absent.wav")).error(), "No such file or directory");
  EXPECT_EQ(rx::read_file(dir.path().string()).error(), "Is a directory");
  EXPECT_EQ(rx::write_wav(missing_dir, 8000, std::span<const uint8_t>{}).error(),
            "No such file or directory");
  EXPECT_EQ(rx::WavWriter::create(missing_dir, 8000).error(), "No such file or directory");
  EXPECT_EQ(rx::WavWriter::create(dir.path().string(), 8000).error(), "Is a directory");
  ::testing::internal::CaptureStderr();
  const auto written = rx::write_pgm(dir.path().string(), 1, {{0}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Is a directory");
  // fail both prints "context: reason" and returns a non-zero number, which a command can hand
  // back as its exit status. The capture has been running since before the write, so the exact
  // comparison below also covers what write_pgm itself printed.
  EXPECT_NE(rx::fail("write pgm", written.error()), 0);
  // No "wrote" line for a failed write; the command layer names what it was writing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "write pgm: Is a directory\n");
}

// ---------------------------------------------------------------------------------------------
// Arguments

TEST(Args, StrictIntegers) {
  struct Case {
    const char* text;
    std::optional<uint16_t> u16;
    std::optional<int32_t> i32;
    std::optional<uint64_t> u64;
  };
  // An empty column means that the type refuses the text. One leading sign is allowed, but the
  // unsigned types refuse any minus, even in "-0", which the signed one reads as 0. Leading zeros
  // do not mean octal: "007" is 7. Values just past a limit are refused rather than wrapped, so
  // "65536" is no u16 although it is a good i32.
  const std::vector<Case> cases{
      {"8073", 8073, 8073, 8073},
      {"+80", 80, 80, 80},
      {"007", 7, 7, 7},
      {"65535", 65535, 65535, 65535},
      {"65536", {}, 65536, 65536},
      {"99999", {}, 99999, 99999},
      {"-1", {}, -1, {}},
      {"-0", {}, 0, {}},
      {"-2147483648", {}, std::numeric_limits<int32_t>::min(), {}},
      {"2147483648", {}, {}, 2147483648u},
      {"18446744073709551615", {}, {}, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", {}, {}, {}},
      {"", {}, {}, {}},
      {"+", {}, {}, {}},
      {"-", {}, {}, {}},
      {"+-1", {}, {}, {}},
      {" 80", {}, {}, {}},
      {"80 ", {}, {}, {}},
      {"8 0", {}, {}, {}},
      {"0x10", {}, {}, {}},
      {"1e3", {}, {}, {}},
      {"abc", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rx::parse_u16(c.text), c.u16);
    EXPECT_EQ(rx::parse_i32(c.text), c.i32);
    EXPECT_EQ(rx::parse_u64(c.text), c.u64);
  }
}

TEST(Args, DecimalFloats) {
  struct Case {
    const char* text;
    std::optional<double> f64;
    std::optional<float> f32;
  };
  // At least one digit is needed before or after the point, and at least one after an "e". "1e39"
  // shows that the range is judged per type: it fits a double but lies beyond the largest float,
  // about 3.4e38. The words for infinity and not-a-number are refused although the C library's
  // parsers take them.
  const std::vector<Case> cases{
      {"7100", 7100.0, 7100.0f},
      {"14074.5", 14074.5, 14074.5f},
      {"+1.5", 1.5, 1.5f},
      {"-2.5E-1", -0.25, -0.25f},
      {"1e3", 1000.0, 1000.0f},
      {".5", 0.5, 0.5f},
      {"5.", 5.0, 5.0f},
      {"0.1", 0.1, 0.1f},
      {"1e39", 1e39, {}},
      {"1e400", {}, {}},
      {"1e-400", {}, {}},  // beyond the range the other way: no usable number either
      {"", {}, {}},
      {".", {}, {}},
      {"+-1.5", {}, {}},
      {"--1", {}, {}},
      {"e5", {}, {}},
      {"1e", {}, {}},
      {"1e+", {}, {}},
      {"inf", {}, {}},
      {"NaN", {}, {}},
      {"0x10", {}, {}},
      {" 1", {}, {}},
      {"1 ", {}, {}},
      {"1,5", {}, {}},
      {"abc", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rx::parse_f64(c.text), c.f64);
    EXPECT_EQ(rx::parse_f32(c.text), c.f32);
  }
}

TEST(Args, PositionsAndDefaults) {
  // Positions count from the program name, so the first argument after the command word is 2, and
  // 9 is the first position past the end. An absent or empty argument gives the default, while one
  // that is present but does not parse throws. A mistyped port thus never turns silently into
  // 8073.
  const rx::Args args({"rxbench", "probe", "host", "abc", "99999", "-1", "x", "", "2.5"});
  EXPECT_EQ(args.str(2, "localhost"), "host");
  EXPECT_EQ(args.str(20, "localhost"), "localhost");
  EXPECT_THROW(args.u16(3, 8073), rx::UsageError);  // does not parse
  EXPECT_THROW(args.u16(4, 8073), rx::UsageError);  // out of range
  EXPECT_THROW(args.u16(5, 8073), rx::UsageError);  // negative
  EXPECT_EQ(args.u16(20, 8073), 8073);              // absent
  EXPECT_EQ(args.i32(5, 300), -1);
  EXPECT_THROW(args.u64(6, 60), rx::UsageError);
  EXPECT_EQ(args.f64(7, 14074.0), 14074.0);  // empty
  EXPECT_EQ(args.f32(8, 1500.0f), 2.5f);
  EXPECT_EQ(args.f32(9, 1500.0f), 1500.0f);
}

TEST(Dispatch, CommandWordsAreExact) {
  for (const char* word :
       {"fax", "aprs", "decode", "msk144", "owrx", "record", "probe", "probeall", "owrxprobe"}) {
    ASSERT_TRUE(rx::find_command(word).has_value()) << word;
    EXPECT_EQ(rx::find_command(word)->word, word);
  }
  // A first word that matches no command is taken as the host of the listening form, so a near
  // miss has to return nothing instead of the closest command. Surrounding spaces and case count
  // as differences.
  for (const char* host : {"FAX", "Probe", "fax ", " fax", "fa", "faxx", "", "localhost"}) {
    EXPECT_FALSE(rx::find_command(host).has_value()) << host;
  }
}

// ---------------------------------------------------------------------------------------------
// Printing

TEST(Text, Numbers) {
  // Three styles are checked. display prints the shortest digits that read back as the same value
  // and never an exponent, debug keeps a ".0" on whole numbers and changes to an exponent for very
  // large or small ones, and fixed rounds to a given number of decimals.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string got;
    const char* want;
  };
  // Ties that are exact in binary go to the even digit: 0.25 gives 0.2, 2.5 gives 2 and 3.5 gives
  // 4. 12.35 is stored slightly below its decimal value and so gives 12.3 without being a tie. NaN
  // takes no sign even when "+" is asked for, and zero fill goes between the sign and the digits,
  // as in -001.5.
  const std::vector<Case> cases{
      // shortest
      {rx::display(7100.0), "7100"},
      {rx::display(145500.0), "145500"},
      {rx::display(0.1), "0.1"},
      {rx::display(0.1f), "0.1"},
      {rx::display(static_cast<double>(0.1f)), "0.10000000149011612"},
      {rx::display(-2.5), "-2.5"},
      {rx::display(1e20), "100000000000000000000"},
      {rx::display(1.5e-7), "0.00000015"},
      {rx::display(0.0), "0"},
      {rx::display(-0.0), "-0"},
      {rx::display(nan), "NaN"},
      {rx::display(inf), "inf"},
      {rx::display(-inf), "-inf"},
      {fmt::format("{}", rx::num(1500.0f)), "1500"},
      {fmt::format("fc {}", rx::num(1499.9f)), "fc 1499.9"},
      // debug
      {rx::debug(1445.0), "1445.0"},
      {rx::debug(1275.0f), "1275.0"},
      {rx::debug(0.1f), "0.1"},
      {rx::debug(0.0), "0.0"},
      {rx::debug(-3.0), "-3.0"},
      {rx::debug(1e-4), "0.0001"},
      {rx::debug(1e-7), "1e-7"},
      {rx::debug(1.5e16), "1.5e16"},
      {rx::debug(1e15), "1000000000000000.0"},
      {rx::debug(nan), "NaN"},
      {fmt::format("{:?}", rx::num(21.0f)), "21.0"},
      // fixed precision, signs, widths
      {rx::fixed(0.25, 1), "0.2"},
      {rx::fixed(2.5, 0), "2"},
      {rx::fixed(3.5, 0), "4"},
      {rx::fixed(-0.04, 1), "-0.0"},
      {rx::fixed(nan, 1), "NaN"},
      {rx::fixed(inf, 2), "inf"},
      {fmt::format("({:.1} s)", rx::num(0.5)), "(0.5 s)"},
      {fmt::format("({:.1} s)", rx::num(inf)), "(inf s)"},
      {fmt::format("({:.1} s)", rx::num(nan)), "(NaN s)"},
      {fmt::format("{:.0}", rx::num(1445.6)), "1446"},
      {fmt::format("{:+5.1}", rx::num(3.0)), " +3.0"},
      {fmt::format("{:+5.1}", rx::num(-12.34)), "-12.3"},
      {fmt::format("{:+5.1}", rx::num(-123.4)), "-123.4"},
      {fmt::format("{:+4.2}", rx::num(0.1f)), "+0.10"},
      {fmt::format("{:+4.2}", rx::num(-1.0)), "-1.00"},
      {fmt::format("{:+.1}", rx::num(inf)), "+inf"},
      {fmt::format("{:+.1}", rx::num(nan)), "NaN"},
      {fmt::format("{:+}", rx::num(0.0)), "+0"},
      {fmt::format("{:>6.1}s", rx::num(1.25)), "   1.2s"},
      {fmt::format("{:6.1}s", rx::num(12.35)), "  12.3s"},
      {fmt::format("{:6.1}", rx::num(nan)), "   NaN"},
      {fmt::format("{:<6.1}|", rx::num(1.0)), "1.0   |"},
      {fmt::format("{:^7.1}|", rx::num(1.0)), "  1.0  |"},
      {fmt::format("{:*>6}", rx::num(2.0)), "*****2"},
      {fmt::format("{:06.1}", rx::num(-1.5)), "-001.5"},
      {fmt::format("{:6.0} Hz", rx::num(1500.4f)), "  1500 Hz"},
      {rx::elapsed_prefix(12.34), "  12.3s"},
      {rx::elapsed_prefix(0.0), "   0.0s"},
      {rx::elapsed_prefix(12345.67), "12345.7s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Text, QuotedOptionalAndPairs) {
  struct Case {
    std::string got;
    const char* want;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> profiles{"20m FT8", "say \"hi\""};
  const std::vector<Case> cases{
      {rx::quoted(""), R"("")"},
      {rx::quoted("Kiwi \"one\" \\ two"), R"("Kiwi \"one\" \\ two")"},
      {rx::quoted(std::string("t\tr\rn\nz\0.", 9)), R"("t\tr\rn\nz\0.")"},
      {rx::quoted("esc\x1b del\x7f"), R"("esc\u{1b} del\u{7f}")"},
      {rx::quoted("zero\u200bwidth"), R"("zero\u{200b}width")"},
      {rx::quoted("nb\u00a0sp\u2028ls\ufeff"), R"("nb\u{a0}sp\u{2028}ls\u{feff}")"},
      {rx::quoted("pua\ue000\U0010fffd"), R"("pua\u{e000}\u{10fffd}")"},
      {rx::quoted("Zürich 東京 'ok'"), "\"Zürich 東京 'ok'\""},
      {rx::quoted("bad\xff"), "\"bad\uFFFD\""},
      {rx::quoted(none), "[]"},
      {rx::quoted(profiles), R"(["20m FT8", "say \"hi\""])"},
      {rx::some(std::optional<float>(21.5f)), "Some(21.5)"},
      {rx::some(std::optional<double>(3.0)), "Some(3.0)"},
      {rx::some(std::optional<float>(0.1f)), "Some(0.1)"},
      {rx::some(std::optional<uint16_t>(270)), "Some(270)"},
      {rx::some(std::optional<int>(-5)), "Some(-5)"},
      {rx::some(std::optional<std::string>("x")), R"(Some("x"))"},
      {rx::some(std::optional<float>()), "None"},
      {rx::pair_text(1445.0f, 1275.0f), "(1445.0, 1275.0)"},
      {rx::pair_text(1445.5, 0.1), "(1445.5, 0.1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Text, Durations) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The unit is the largest of s, ms, µs and ns that leaves at least 1 in front of the point, and
  // trailing zeros are dropped: 1500 µs prints as 1.5ms and 999 ms stays in ms. There is nothing
  // above seconds, so a minute and a second is 61s.
  const std::vector<Case> cases{
      {milliseconds(2731), "2.731s"},  {seconds(1), "1s"},
      {seconds(61), "61s"},            {nanoseconds(1'000'000'001), "1.000000001s"},
      {microseconds(1500), "1.5ms"},   {milliseconds(999), "999ms"},
      {microseconds(1), "1µs"},        {nanoseconds(1'250), "1.25µs"},
      {nanoseconds(12), "12ns"},       {nanoseconds(0), "0ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rx::duration_text(c.d), c.want);
  }
}

TEST(Text, JsonMembers) {
  // Numbers keep the kind they have in the JSON: a float prints with its decimal, an integer
  // without. An absent member, and a body that is not an object at all, both give "null" instead
  // of throwing, so a trace line can be printed for any event.
  const corvid::util::Json body = {{"message", "receiving"}, {"smeter_db", -127.0}, {"rate", 12000}};
  EXPECT_EQ(rx::member_text(body, "message"), R"("receiving")");
  EXPECT_EQ(rx::member_text(body, "smeter_db"), "-127.0");
  EXPECT_EQ(rx::member_text(body, "rate"), "12000");
  EXPECT_EQ(rx::member_text(body, "ranges_khz"), "null");
  EXPECT_EQ(rx::member_text(corvid::util::Json("text"), "message"), "null");
}

TEST(Trace, DecodeLines) {
  corvid::receiver::RxDecode d;
  d.utc = "101530";
  d.snr = -12.0f;
  d.dt = 0.25f;
  d.freq_hz = 1234.5f;
  d.text = "CQ K1ABC FN42";
  EXPECT_EQ(rx::decode_line(d), "101530 -12.0 +0.25 1234.5  CQ K1ABC FN42");
  // The SNR is padded to five characters, so +3.0 brings a second space in front of it and the
  // columns stay aligned under -12.0. 3.04 is rounded to one decimal, and an empty message still
  // leaves the two spaces that separate it from the frequency.
  d.snr = 3.04f;
  d.dt = -1.5f;
  d.freq_hz = 50.0f;
  d.text = "";
  EXPECT_EQ(rx::decode_line(d), "101530  +3.0 -1.50   50.0  ");
}

TEST(Trace, EventBodyFields) {
  using corvid::util::Json;
  const Json body = Json::parse(R"({"rate": 12000, "big": 18446744073709551615, "neg": -1,
                                    "float": 8000.0, "text": "CQ", "num_text": "8000"})");
  EXPECT_EQ(rx::json_unsigned(body, "rate"), 12000u);
  EXPECT_EQ(rx::json_unsigned(body, "big"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rx::json_unsigned(Json{{"seq", 21}}, "seq"), 21u);  // built, not parsed: signed
  // Nothing is converted: a negative number, a float with a whole value and digits inside a string
  // all count as no unsigned number, the same as an absent key.
  for (const char* key : {"neg", "float", "num_text", "absent"}) {
    EXPECT_EQ(rx::json_unsigned(body, key), std::nullopt) << key;
  }
  EXPECT_EQ(rx::json_unsigned(Json::array({1}), "rate"), std::nullopt);
  EXPECT_EQ(rx::json_string(body, "text"), "CQ");
  // A value of another type reads as the empty string, so callers cannot tell it from a missing or
  // an empty text.
  EXPECT_EQ(rx::json_string(body, "rate"), "");
  EXPECT_EQ(rx::json_string(body, "absent"), "");
  EXPECT_EQ(rx::json_string(Json(nullptr), "text"), "");
}

TEST(Trace, FirstCharsKeepsWholeCharacters) {
  EXPECT_EQ(rx::first_chars("abcdef", 3), "abc");
  EXPECT_EQ(rx::first_chars("ab", 200), "ab");
  // The limit counts characters, not bytes: these two take four bytes in UTF-8, and a cut after
  // two bytes would have left only the first. A limit beyond the end returns the whole text.
  EXPECT_EQ(rx::first_chars("äöü", 2), "äö");
  EXPECT_EQ(rx::first_chars("東京x", 2), "東京");
  EXPECT_EQ(rx::first_chars("abc", 0), "");
}

// ---------------------------------------------------------------------------------------------
// Preamble and chunked feeding

TEST(FileCommand, PreambleSpellsDurations) {
  struct Case {
    uint32_t rate;
    std::size_t count;
    const char* want;
  };
  // The duration is a floating-point division, so a zero rate gives inf, or NaN when there are no
  // samples either, instead of a crash. The last row has 33626 / 11025 = 3.04998 s, which rounds
  // down to 3.0.
  const std::vector<Case> cases{
      {12000, 6000, "6000 samples at 12000 Hz (0.5 s)"},
      {8000, 0, "0 samples at 8000 Hz (0.0 s)"},
      {0, 10, "10 samples at 0 Hz (inf s)"},
      {0, 0, "0 samples at 0 Hz (NaN s)"},
      {11025, 11025 * 3 + 551, "33626 samples at 11025 Hz (3.0 s)"},
  };
  for (const auto& c : cases) {
    rx::WavAudio audio{c.rate, std::vector<float>(c.count)};
    EXPECT_EQ(rx::preamble_text(audio), c.want);
  }
}

TEST(FileCommand, FeedsConsecutiveChunksWithTimes) {
  std::vector<float> samples(2500);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(i);
  }
  std::vector<std::size_t> sizes;
  std::vector<double> times;
  std::vector<float> seen;
  // The time passed along is that of the chunk's first sample, its index over the rate. 2500
  // samples split into 1024, 1024 and 452, which start at 0, 1.024 and 2.048 s at 1000 Hz. The
  // last chunk is short rather than filled up.
  rx::feed_chunks(samples, 1000, rx::kChunk, [&](std::span<const float> chunk, double t) {
    sizes.push_back(chunk.size());
    times.push_back(t);
    seen.insert(seen.end(), chunk.begin(), chunk.end());
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_EQ(times, (std::vector<double>{0.0, 1.024, 2.048}));
  EXPECT_EQ(seen, samples);

  // Neither an empty input nor a chunk size of zero may call the consumer. With size zero a plain
  // loop would never move forward, so this also shows that the function returns.
  int calls = 0;
  rx::feed_chunks(std::span<const float>{}, 1000, rx::kChunk, [&](auto, double) { ++calls; });
  rx::feed_chunks(samples, 1000, 0, [&](auto, double) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------------------------
// The real program

namespace {

// The working folder matters because commands write their default output, such as fax.pgm,
// relative to it. Tests that might produce files pass their own TempDir, which keeps runs apart
// and lets them check which files appeared.
corvid::testing::RunResult rxbench(const std::vector<std::string>& args, const std::string& cwd = {}) {
  corvid::testing::RunOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(60);
  return corvid::testing::run_process(RXBENCH_EXE, args, options);
}

// Keeps the line end, so comparisons include it. For text without one, npos + 1 wraps to 0 and the
// result is empty, which fails a comparison instead of letting an unfinished line pass.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

}  // namespace

TEST(Program, MissingRequiredArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* names;
  };
  // The second column is the argument that the message has to name first. "decode" takes two, so
  // alone it asks for the decoder and with a decoder for the WAV file.
  const std::vector<Case> cases{
      {{"fax"}, "WAV file"},
      {{"aprs"}, "WAV file"},
      {{"decode"}, "decoder"},
      {{"decode", "cw"}, "WAV file"},
      {{"msk144"}, "WAV file"},
      {{"ft8"}, "WAV file"},
      {{"sstv"}, "WAV file"},
      {{"ft4"}, "WAV file"},
      {{"wspr"}, "WAV file"},
      {{"owrx"}, "URL"},
      {{"probe"}, "host"},
      {{"probeall"}, "list file"},
      {{"owrxprobe"}, "URL"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Running inside the empty folder makes the last check below meaningful, because an output
    // file with a default name would land there.
    const auto r = rxbench(c.args, dir.path().string());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("missing argument"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path()));  // no work started, no file written
  }
}

TEST(Program, CommandWordInAnotherCaseIsAHost) {
  // "FAX" is the listening form with host "FAX"; zero seconds keeps it short once it listens.
  TempDir dir;
  const auto r = rxbench({"FAX", "8073", "14074", "0"}, dir.path().string());
  EXPECT_FALSE(r.timed_out);
  // The exit status is not checked, since it depends on whether the machine's name lookup knows a
  // host called FAX. What has to hold is that none of the texts of the fax command appear.
  EXPECT_EQ(r.err.find("missing argument"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wav:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("rxbench fax"), std::string::npos) << r.err;
}

TEST(Program, FileCommandsPrintThePreamble) {
  TempDir dir;
  const auto path = dir.file("half-second.wav");
  write_bytes(path, riff({chunk("fmt ", fmt_body(12000)), chunk("data", pcm(std::vector<int16_t>(6000)))}));
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // Half a second of silence is enough, as only the first line is compared. Each command prints it
  // before any result, and msk144 adds its centre frequency. An empty frequency argument counts as
  // absent and gives 1500 again.
  const std::vector<Case> cases{
      {{"fax", path}, "6000 samples at 12000 Hz (0.5 s)\n"},
      {{"aprs", path}, "6000 samples at 12000 Hz (0.5 s)\n"},
      {{"decode", "psk31", path}, "6000 samples at 12000 Hz (0.5 s)\n"},
      {{"msk144", path}, "6000 samples at 12000 Hz (0.5 s), fc 1500\n"},
      {{"msk144", path, "1234.5"}, "6000 samples at 12000 Hz (0.5 s), fc 1234.5\n"},
      {{"msk144", path, ""}, "6000 samples at 12000 Hz (0.5 s), fc 1500\n"},
      {{"ft8", path}, "6000 samples at 12000 Hz (0.5 s)\n"},
      {{"ft4", path}, "6000 samples at 12000 Hz (0.5 s)\n"},
      {{"wspr", path}, "6000 samples at 12000 Hz (0.5 s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = rxbench(c.args, dir.path().string());
    EXPECT_EQ(first_line(r.err), c.line) << r.err;
  }
}

TEST(Program, FileErrors) {
  TempDir dir;
  const auto short_fmt = dir.file("short-fmt.wav");
  // The fmt body has only 4 of its 16 bytes.
  write_bytes(short_fmt, riff({chunk("fmt ", {1, 0, 1, 0}), chunk("data", pcm({1, 2}))}));
  // A rate the FT8/FT4 decoder cannot work at.
  const auto slow = dir.file("7hz.wav");
  write_bytes(slow, riff({chunk("fmt ", fmt_body(7)), chunk("data", pcm(std::vector<int16_t>(700)))}));
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const std::vector<Case> cases{
      {{"aprs", dir.file("absent.wav")},
       "wav: No such file or directory (" + dir.file("absent.wav") + ")\n"},
      {{"fax", dir.path().string()}, "wav: Is a directory (" + dir.path().string() + ")\n"},
      {{"decode", "cw", dir.file("absent.wav")},
       "wav: No such file or directory (" + dir.file("absent.wav") + ")\n"},
      {{"msk144", short_fmt}, "wav: malformed file"},
      {{"ft8", dir.file("absent.wav")}, "wav: No such file or directory (" + dir.file("absent.wav") + ")\n"},
      {{"wspr", short_fmt}, "wav: malformed file"},
      {{"ft8", slow}, "ft8: FT8 decoding needs a sample rate from 6000 to 2147483647 Hz, not 7 Hz\n"},
      {{"ft4", slow}, "ft4: FT4 decoding needs a sample rate from 6000 to 2147483647 Hz, not 7 Hz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = rxbench(c.args, dir.path().string());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    // These errors come before the preamble. That includes the rate check of ft8 and ft4, while
    // msk144, aprs, fax and sstv print the preamble first and refuse the rate afterwards.
    EXPECT_EQ(r.err.find("samples at"), std::string::npos) << r.err;
  }
}

// What a decoding command makes of each kind of WAV file: 16-bit PCM is read (channels
// interleaved, a cut data chunk up to the end, a zero rate as it stands); any other sample format
// is refused by name instead of being decoded as if it were 16-bit, which gives garbage.
TEST(Program, WavFormats) {
  TempDir dir;
  const std::string fixtures = std::string(CORVID_FIXTURES_DIR) + "/";
  const Bytes three = pcm({100, -100, 100});
  // A row gives either the path of a fixture or, with an empty path, the bytes to write. Only the
  // start of the error text is compared, because the path at its end changes from run to run.
  struct Case {
    const char* name;
    std::string path;  // a committed recording, or written from `file`
    Bytes file;
    int status;
    std::string err_start;
  };
  // Stereo frames count as one sample each, so four values make 2 samples. An extensible header is
  // judged by its sub-format: 1 is read like plain PCM and 3 is refused as float. When there are
  // several fmt chunks the last one decides, even if it comes after the data, so the two final
  // rows with swapped order end differently.
  const std::vector<Case> cases{
      {"16-bit mono", "", riff({chunk("fmt ", fmt_body(8000)), chunk("data", three)}), 0,
       "3 samples at 8000 Hz (0.0 s)\n"},
      {"16-bit stereo", "", riff({chunk("fmt ", fmt_body(11025, 2)), chunk("data", pcm({1, 2, 3, 4}))}),
       0, "2 samples at 11025 Hz (0.0 s), 2 channels mixed to mono\n"},
      {"16-bit extensible", "",
       riff({chunk("fmt ", extensible_fmt_body(8000, 1, 16)), chunk("data", three)}), 0,
       "3 samples at 8000 Hz (0.0 s)\n"},
      {"truncated data", "", riff({chunk("fmt ", fmt_body(8000)), chunk("data", three, 4000)}), 0,
       "3 samples at 8000 Hz (0.0 s)\n"},
      // Read as it stands; the APRS decoder then refuses it (see DecodersRefuseRatesTheyCannotWorkAt).
      {"zero rate", "", riff({chunk("fmt ", fmt_body(0)), chunk("data", three)}), 1,
       "3 samples at 0 Hz (inf s)\n"},
      {"truncated fmt", "", concat(riff({}), chunk("fmt ", Bytes(6, 0), 16)), 1, "wav: malformed file"},
      {"8-bit (sox)", fixtures + "msk144/msk144sim_8000.wav", {}, 1,
       "wav: unsupported format: 8-bit PCM, only 16-bit PCM is read (" + fixtures +
           "msk144/msk144sim_8000.wav)\n"},
      {"24-bit", "", riff({chunk("fmt ", fmt_body(8000, 1, 1, 24)), chunk("data", Bytes(9, 0))}), 1,
       "wav: unsupported format: 24-bit PCM, only 16-bit PCM is read"},
      {"24-bit extensible", "",
       riff({chunk("fmt ", extensible_fmt_body(48000, 1, 24)), chunk("data", Bytes(9, 0))}), 1,
       "wav: unsupported format: 24-bit PCM, only 16-bit PCM is read"},
      {"32-bit float", "", riff({chunk("fmt ", fmt_body(8000, 1, 3, 32)), chunk("data", Bytes(8, 0))}),
       1, "wav: unsupported format: 32-bit float, only 16-bit PCM is read"},
      {"32-bit float extensible", "",
       riff({chunk("fmt ", extensible_fmt_body(8000, 3, 32)), chunk("data", Bytes(8, 0))}), 1,
       "wav: unsupported format: 32-bit float, only 16-bit PCM is read"},
      {"IMA ADPCM (sox)", fixtures + "openwebrx/sox_ima.wav", {}, 1,
       "wav: unsupported format: format tag 0x0011, 4 bits, only 16-bit PCM is read"},
      // The last "fmt " rules, as it does for the rate.
      {"float, then 16-bit", "",
       riff({chunk("fmt ", fmt_body(8000, 1, 3, 32)), chunk("fmt ", fmt_body(8000)), chunk("data", three)}),
       0, "3 samples at 8000 Hz (0.0 s)\n"},
      {"16-bit, then float", "",
       riff({chunk("fmt ", fmt_body(8000)), chunk("data", three), chunk("fmt ", fmt_body(8000, 1, 3, 32))}),
       1, "wav: unsupported format: 32-bit float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (path.empty()) {
      path = dir.file("in.wav");
      write_bytes(path, c.file);
    }
    const auto r = rxbench({"aprs", path});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    if (c.status != 0) {
      // Whatever stops the command, the message closes with the file's path in brackets. This
      // covers the zero-rate row too, whose preamble is printed before the decoder refuses it.
      EXPECT_NE(r.err.find("(" + path + ")\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// A rate that a decoder cannot work at (none, one too low for its tones, one no sound card
// records) stops the command after the preamble, with the rates the decoder needs. MSK144 at
// 0 Hz used to resample 1024 samples into millions, and APRS at 2^32 - 1 Hz spent a minute on a
// second of samples.
TEST(Program, DecodersRefuseRatesTheyCannotWorkAt) {
  TempDir dir;
  struct Command {
    const char* word;
    const char* decoder;
    uint32_t lowest;
  };
  // The lower limit belongs to the decoder and is part of the message. The upper limit of 192000
  // Hz is the same for these four.
  const std::vector<Command> commands{
      {"msk144", "MSK144", 6000}, {"aprs", "APRS", 4800}, {"fax", "Weather-fax", 6000}, {"sstv", "SSTV", 6000}};
  const std::vector<int16_t> samples(2048, 1000);
  struct File {
    std::string name;
    Bytes bytes;
    uint32_t rate;
  };
  // The file without a fmt chunk reads as rate 0, so it must be refused like the file that states
  // 0. With the four rates below that makes five files, each run through four commands.
  std::vector<File> files{{"no-fmt.wav", riff({chunk("data", pcm(samples))}), 0}};
  for (const uint32_t rate : {0u, 100u, 1000000u, std::numeric_limits<uint32_t>::max()}) {
    files.push_back({fmt::format("{}.wav", rate), riff({chunk("fmt ", fmt_body(rate)), chunk("data", pcm(samples))}), rate});
  }
  for (const auto& file : files) {
    const auto path = dir.file(file.name);
    write_bytes(path, file.bytes);
    for (const auto& c : commands) {
      SCOPED_TRACE(fmt::format("{} {}", c.word, file.name));
      const auto r = rxbench({c.word, path}, dir.path().string());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(fmt::format("2048 samples at {} Hz", file.rate))) << r.err;
      // The beginning and the end are checked separately: the preamble shows that the file was
      // read, and the refusal has to be the very last line, with no decoding trace after it.
      EXPECT_TRUE(r.err.ends_with(fmt::format("\nwav: {} decoding needs a sample rate from {} to 192000 Hz, not {} Hz ({})\n",
                                              c.decoder, c.lowest, file.rate, path)))
          << r.err;
    }
  }
  // Five is the number of input files written above. A picture from fax or sstv would be a sixth
  // entry, as the program runs in this folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);  // no picture written
}

namespace {

// A WAV file of weather-fax pictures (each: start tone, phasing, `rows` chart rows, stop tone).
void write_fax_wav(const std::string& path, int pictures, uint32_t rows) {
  corvid::testing::FaxTxOptions opt;
  opt.phasing_s = 4.0;
  opt.black_after_s = 1.0;
  std::vector<float> audio;
  for (int k = 0; k < pictures; ++k) {
    const auto one = corvid::testing::fax_transmit(corvid::testing::fax_test_chart(rows), 12000.0, opt);
    audio.insert(audio.end(), one.begin(), one.end());
  }
  corvid::testing::add_noise(audio, 12000.0, 30.0, 3);
  std::vector<int16_t> pcm16;
  // Noise can push samples beyond full scale, and a value outside the 16-bit range would not
  // survive the cast. Clamping to [-1, 0.99] first keeps the result between -32767 and 32439.
  for (float x : audio) pcm16.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 0.99f) * 32767.0f)));
  ASSERT_TRUE(rx::write_wav(path, 12000, pcm16));
}

// Rows and width of a P5 file.
std::pair<uint64_t, uint64_t> pgm_size(const std::string& path) {
  const auto bytes = rx::read_file(path);
  if (!bytes) return {0, 0};
  const std::string text(bytes->begin(), bytes->end());
  unsigned w = 0, h = 0;
  // The pair is returned with the width first and the number of rows second. A missing file, or
  // one that does not begin with a P5 header, gives {0, 0}, which then fails the caller's size
  // checks.
  if (std::sscanf(text.c_str(), "P5\n%u %u\n255\n", &w, &h) != 2) return {0, 0};
  return {w, h};
}

}  // namespace

TEST(Program, FaxWritesEachPictureAndNumbersTheEarlierOnes) {
  TempDir dir;
  const auto two = dir.file("two.wav");
  write_fax_wav(two, 2, 20);
  // Both ".pgm" endings are taken off to find the stem, so the numbered file is x.1.pgm and not
  // x.pgm.1.pgm.
  const auto r = rxbench({"fax", two, "x.pgm.pgm"}, dir.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Stem "x": the first picture is written when the second starts, the last one under the name
  // as typed.
  EXPECT_NE(r.err.find("s picture 1 start\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("s picture 2 start\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wrote x.1.pgm (1810x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wrote x.pgm.pgm (1810x"), std::string::npos) << r.err;
  // The last picture takes the typed name instead of a number, and a numbered copy beside it would
  // mean that it had been written twice.
  EXPECT_FALSE(fs::exists(dir.path() / "x.2.pgm"));
  const auto first = pgm_size(dir.file("x.1.pgm"));
  const auto last = pgm_size(dir.file("x.pgm.pgm"));
  EXPECT_EQ(first.first, 1810u);
  EXPECT_GT(first.second, 20u);
  EXPECT_EQ(last.first, 1810u);
  // Every "done" line names the picture and its rows; the last line counts the pending rows.
  std::size_t done = 0;
  // Counts the occurrences by searching on from one character after the last hit. One for each
  // picture is expected, whether it ended with its own stop tone or with the file.
  for (std::size_t at = r.err.find(" done, "); at != std::string::npos; at = r.err.find(" done, ", at + 1)) ++done;
  EXPECT_EQ(done, 2u);
  // The closing count has to match the height of the last file, not the sum over both pictures, so
  // it is read from that file's header.
  EXPECT_NE(r.err.find(fmt::format("\n{} lines received\n", last.second)), std::string::npos) << r.err;

  // One picture and no name: only fax.pgm.
  TempDir single;
  const auto one = single.file("one.wav");
  write_fax_wav(one, 1, 10);
  const auto r1 = rxbench({"fax", one}, single.path().string());
  EXPECT_EQ(r1.status, 0) << r1.err;
  EXPECT_NE(r1.err.find("wrote fax.pgm (1810x"), std::string::npos) << r1.err;
  EXPECT_FALSE(fs::exists(single.path() / "fax.1.pgm"));
  EXPECT_FALSE(fs::exists(single.path() / "fax.0.pgm"));
}

TEST(Program, FaxWithNothingToDecodeWritesNoFile) {
  TempDir dir;
  const auto path = dir.file("quiet.wav");
  write_bytes(path, riff({chunk("fmt ", fmt_body(12000)), chunk("data", pcm(std::vector<int16_t>(24000)))}));
  const auto r = rxbench({"fax", path, "out.pgm"}, dir.path().string());
  // Finding no picture is a normal end: status 0 and a count of zero. The exact comparison of
  // standard error also excludes a "wrote" line.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "24000 samples at 12000 Hz (2.0 s)\n0 lines received\n");
  EXPECT_FALSE(fs::exists(dir.path() / "out.pgm"));
}

TEST(Program, FaxUnwritableOutput) {
  TempDir dir;
  const auto path = dir.file("one.wav");
  // Four rows are enough, because the output is opened only once there is a picture to write. The
  // error therefore comes after decoding, unlike in the recording commands, which create their
  // file before they connect.
  write_fax_wav(path, 1, 4);
  const auto r = rxbench({"fax", path, dir.file("missing-folder/out.pgm")}, dir.path().string());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("write pgm: No such file or directory"), std::string::npos) << r.err;
}

TEST(Program, ProbeAgainstASimulatedReceiver) {
  struct Case {
    // Without a value the simulator never answers the login, and the probe has to give up by
    // itself. An empty verdict stands for success, which also decides the expected word and exit
    // status below.
    std::optional<std::string> reply;
    std::string verdict;  // what follows "OK"/"FAIL <seconds>s"
  };
  const std::vector<Case> cases{
      {"badp=0", ""},
      {"badp=1", ": password required"},
      {"too_busy=4", ": too_busy=4"},
      {"down=1", ": down=1"},
      {"redirect=http://kiwi2.example:8073", ": redirect=http://kiwi2.example:8073"},
      {std::nullopt, ": no auth reply"},  // after the five-second time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("(silence)"));
    corvid::testing::KiwiSimOptions options;
    options.auth_reply = c.reply;
    corvid::testing::KiwiSim sim(options);
    const auto r = rxbench({"probe", "127.0.0.1", std::to_string(sim.port())});
    EXPECT_EQ(r.status, c.verdict.empty() ? 0 : 1);
    const std::string word = c.verdict.empty() ? "OK" : "FAIL";
    // The verdict goes into the pattern as it is. Its dots then match any character, which does no
    // harm here, but a verdict holding characters such as ? or ( would have to be escaped first.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(word + " [0-9]+\\.[0-9]{2}s" + c.verdict + "\n")))
        << r.out;
    if (!c.reply) {
      EXPECT_TRUE(r.out.starts_with("FAIL 5.")) << r.out;
    }
  }
}

TEST(Program, ProbeOfARefusedPort) {
  uint16_t port;
  {
    corvid::testing::KiwiSim gone;
    // The simulator took a free port and gives it back at the end of this block. A connection to
    // it is then refused at once, which is why the elapsed time below has to start with "0.".
    port = gone.port();
  }
  const auto r = rxbench({"probe", "127.0.0.1", std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("FAIL 0.")) << r.out;
  EXPECT_NE(r.out.find(fmt::format("s: KiwiSDR 127.0.0.1:{}: ", port)), std::string::npos) << r.out;
}

TEST(Program, OwrxprobeAgainstASimulatedReceiver) {
  corvid::testing::OwrxSimOptions options;
  // Quotes and a backslash in the name show that it is printed escaped. In the pattern below each
  // printed backslash is written twice, so \\" there matches \" in the output.
  options.receiver_name = "Club \"Q\" \\ SDR";
  corvid::testing::OwrxSim sim(options);
  const auto ok = rxbench({"owrxprobe", fmt::format("http://127.0.0.1:{}/", sim.port())});
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(std::regex_match(
      ok.out, std::regex(R"(OK [0-9]+\.[0-9]{2}s name="Club \\"Q\\" \\\\ SDR" range=6972-7228 kHz )"
                         R"(clients=1/20 profiles=\["40m 7\.0-7\.2 MHz", "20m", "2m FM", "Airband"\]\n)")))
      << ok.out;

  uint16_t port;
  {
    corvid::testing::OwrxSim gone;
    port = gone.port();
  }
  // This address has no scheme, unlike the one above, and must be accepted too. The pattern below
  // goes through fmt::format, so its repeat count is written {{2}} to come out as {2}.
  const auto refused = rxbench({"owrxprobe", fmt::format("127.0.0.1:{}", port)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(std::regex_match(
      refused.out,
      std::regex(fmt::format(R"(FAIL [0-9]+\.[0-9]{{2}}s: OpenWebRX 127\.0\.0\.1:{}: Connection refused\n)", port))))
      << refused.out;
}
// ---- live decoding ----------------------------------------------------------------------------

namespace {

// A simulated KiwiSDR on loopback playing `audio` at `speed` times real time.
corvid::testing::KiwiSimOptions kiwi_playing(const std::vector<float>& audio, uint32_t rate, double speed,
                                             bool loop = false) {
  // The speed shortens tests: a clip of 8 s at speed 4 arrives in 2 s. Without `loop` the audio
  // ends after one pass, which tests that compare whole outputs depend on.
  auto options = corvid::testing::KiwiSim::playing(corvid::testing::to_pcm16(audio), rate);
  options.audio->speed = speed;
  options.audio->loop = loop;
  return options;
}

rx::WavAudio fixture_wav(const std::string& name) {
  // value() throws if the fixture is missing or malformed, so the test fails right here instead of
  // comparing against empty audio.
  auto bytes = rx::read_file(std::string(CORVID_FIXTURES_DIR) + "/" + name);
  return rx::read_wav(bytes.value()).value();
}

corvid::testing::RunResult rxbench_for(const std::vector<std::string>& args, const std::string& cwd,
                                       std::chrono::seconds timeout) {
  // Listening commands run for as many seconds as they are told, so the caller sets the limit,
  // usually that time plus 30 s for start and end.
  corvid::testing::RunOptions options;
  options.cwd = cwd;
  options.timeout = timeout;
  return corvid::testing::run_process(RXBENCH_EXE, args, options);
}

struct PrintedDecode {
  std::string utc;
  double freq = 0.0;
  std::string text;
};

// The decode lines of the listening forms: "hhmmss snr dt freq  text".
std::vector<PrintedDecode> printed_decodes(const std::string& out) {
  // The groups are the time, the frequency and the text; SNR and time offset must have the right
  // form but are not kept. The pattern is static because building a regex is costly.
  static const std::regex line(R"((\d{6}) +[+-]\d+\.\d +[+-]\d+\.\d\d +(\d+\.\d)  (.*))");
  std::vector<PrintedDecode> decodes;
  std::istringstream in(out);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    // Lines of another form are skipped without a word. A decode printed wrongly therefore shows
    // up as missing when the caller looks for its text.
    if (std::regex_match(text, m, line)) decodes.push_back({m[1], std::stod(m[2]), m[3]});
  }
  return decodes;
}

}  // namespace

TEST(Program, ListeningFormPrintsEveryFt8DecodeOfACrowdedSlot) {
  const auto slot = fixture_wav("ft8/ft8sim_crowded.wav");
  const auto decode_start = std::chrono::steady_clock::now();
  const auto offline = corvid::ft8::decode(slot.samples, slot.rate, false);
  const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - decode_start).count();
  // At least a dozen decodes are required, so that the comparison below is about a crowded slot
  // and cannot pass on an empty list.
  ASSERT_GE(offline.size(), 12u);

  auto options = kiwi_playing(slot.samples, slot.rate, 1.0, true);
  options.audio->align_s = 15.0;  // the recording is one slot: every pass starts on a slot boundary
  corvid::testing::KiwiSim sim(options);
  // Listen through the first whole slot after the login and its decode: the same decode as the
  // one above, which shows how fast this build on this machine is (a sanitizer build is many
  // times slower), with room for the program's other threads.
  const double decode_room = std::max(20.0, 6.0 * decode_s);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The next multiple of 15 s that is at least one second away, which leaves time to log in. At
  // 100.2 s that is 105; at 104.5 s the start at 105 would be too close and 120 is taken.
  const double first_slot = 15.0 * std::ceil((now + 1.0) / 15.0);
  // At 100.2 s, with the slot at 105 and 20 s of room, this is 24.8, rounded up to 25 because the
  // program is given whole seconds.
  const auto seconds = static_cast<int>(std::ceil(first_slot - now + decode_room));
  TempDir dir;
  const auto r = rxbench_for({"127.0.0.1", std::to_string(sim.port()), "14074", std::to_string(seconds)},
                             dir.path().string(), std::chrono::seconds(seconds + 30));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto live = printed_decodes(r.out);
  for (const auto& want : offline) {
    // Decodes are matched by text, not by position, because the order of live output is not part
    // of the promise. The ASSERT on the next line has to come before `found` is used.
    const auto found = std::find_if(live.begin(), live.end(), [&](const PrintedDecode& d) { return d.text == want.text; });
    ASSERT_NE(found, live.end()) << want.text << "\n" << r.out;
    EXPECT_NEAR(found->freq, want.freq, 1.0) << want.text;
    // The last two of the six digits are the seconds, and FT8 slots start at 0, 15, 30 and 45. The
    // pattern in printed_decodes ensures that there are six digits to take apart.
    EXPECT_EQ(std::stoi(found->utc.substr(4)) % 15, 0) << found->utc;  // stamped with its slot start
  }
  // Status lines show only when a half-second status meets the first three of each hundred audio
  // chunks, which depends on the phase between the two; any that did show has the printer's form.
  static const std::regex status_line(R"re( *\d+\.\ds status: "(receiving|stopped)" smeter=\S+)re");
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    if (line.find(" status: ") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, status_line)) << line;
    }
  }
}

TEST(Program, RecordWithAprsPrintsPacketsAsTheFileCommandDoes) {
  const auto packets = fixture_wav("aprs/gen_packets_12000.wav");
  // At twice real time a session of 5 s can carry 10 s of audio, and the clip is played only once,
  // so no packet is decoded a second time.
  corvid::testing::KiwiSim sim(kiwi_playing(packets.samples, packets.rate, 2.0));
  TempDir dir;
  const auto r = rxbench_for({"record", "127.0.0.1", std::to_string(sim.port()), "144800", "nbfm", "-6000",
                              "6000", "5", "aprs.wav", "aprs"},
                             dir.path().string(), std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto file = rxbench({"aprs", std::string(CORVID_FIXTURES_DIR) + "/aprs/gen_packets_12000.wav"});
  // Line by line the same, but for the time column: seconds of the session, not of the file.
  const auto without_time = [](const std::string& text) {
    std::string out;
    std::istringstream in(text);
    // The time column is seven characters, as in "  12.3s", plus one space. The minimum protects
    // lines shorter than 8, for which substr would throw.
    for (std::string line; std::getline(in, line);) out += line.substr(std::min<std::size_t>(8, line.size())) + "\n";
    return out;
  };
  EXPECT_EQ(without_time(r.out), without_time(file.out));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^ +[0-9]+\\.[0-9]s ")) ) << r.out;
  EXPECT_NE(r.err.find("wrote aprs.wav: "), std::string::npos) << r.err;
}

TEST(LivePictures, NumbersPicturesAndWritesEachOnce) {
  TempDir dir;
  rx::LivePictures pictures(dir.path().string());
  // Builds one row event as a receiver sends it: the pixels are base64 of red, green and blue
  // bytes, in fax mode as well. The height is always announced as 3, whatever number of rows
  // follows.
  const auto line = [](const char* mode, uint32_t width, uint32_t y, std::vector<uint8_t> rgb) {
    return corvid::util::Json{{"kind", "line"}, {"mode", mode}, {"width", width}, {"height", 3},
                              {"y", y}, {"rgb", corvid::receiver::b64(rgb)}};
  };
  ::testing::internal::CaptureStderr();
  pictures.on_event({{"kind", "start"}, {"mode", "FAX"}, {"width", 2}, {"height", 3}}, "   1.0s");
  pictures.on_event(line("FAX", 2, 0, {10, 10, 10, 20, 20, 20}), "   1.5s");
  // Row 1 is skipped here and row 3 lies outside a picture of height 3, whose last row is 2. The
  // gap has to come out black in the file, and the extra row must not make it taller.
  pictures.on_event(line("FAX", 2, 2, {30, 30, 30, 40, 40, 40}), "   1.6s");  // row 1 lost
  pictures.on_event(line("FAX", 2, 3, {1, 1, 1, 1, 1, 1}), "   1.7s");        // below the picture
  // The next picture starts before this one was done: this one is written now.
  pictures.on_event({{"kind", "start"}, {"mode", "Robot 36"}, {"width", 1}, {"height", 3}}, "   2.0s");
  pictures.on_event(line("Robot 36", 1, 0, {1, 2, 3}), "   2.1s");
  pictures.on_event({{"kind", "done"}, {"mode", "Robot 36"}, {"lines", 1}}, "   2.2s");
  // finish returns a failure or nothing. The second picture was written at its "done" event, so a
  // second "wrote" line in the text compared below would mean that it had been written twice.
  EXPECT_FALSE(pictures.finish().has_value());  // nothing left to write
  const std::string err = ::testing::internal::GetCapturedStderr();

  // The numbers run on across modes, so the first SSTV picture is sstv.2.ppm. Its size is 1x1
  // although three rows were announced: the file goes down to the last row received, not to the
  // announced height.
  EXPECT_EQ(err, "   1.0s picture 1 start\n"
                 "wrote " + dir.file("fax.1.pgm") + " (2x3)\n"
                 "   2.0s picture 2 start\n"
                 "   2.2s picture 2 done, 1 lines\n"
                 "wrote " + dir.file("sstv.2.ppm") + " (1x1)\n");
  const std::string pgm = "P5\n2 3\n255\n";
  Bytes grey(pgm.begin(), pgm.end());
  // Fax pictures keep one byte per pixel, so (10, 10, 10) becomes 10. The two zeros in the middle
  // are the lost row.
  grey.insert(grey.end(), {10, 20, 0, 0, 30, 40});
  EXPECT_EQ(read_bytes(dir.file("fax.1.pgm")), grey);
  const std::string ppm = "P6\n1 1\n255\n";
  Bytes colour(ppm.begin(), ppm.end());
  colour.insert(colour.end(), {1, 2, 3});
  EXPECT_EQ(read_bytes(dir.file("sstv.2.ppm")), colour);

  // A picture still coming in when the session ends is written then; a failed write is reported.
  rx::LivePictures nowhere(dir.file("missing-folder"));
  ::testing::internal::CaptureStderr();
  nowhere.on_event({{"kind", "start"}, {"mode", "Martin 1"}, {"width", 1}, {"height", 3}}, "   0.1s");
  nowhere.on_event(line("Martin 1", 1, 0, {1, 2, 3}), "   0.2s");
  // Nothing ended this picture, so finish does the writing and is the only place where the missing
  // folder can be reported. The failure is split into what was attempted and why it failed, with
  // the path in the reason.
  const auto failure = nowhere.finish();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->context, "write ppm");
  EXPECT_EQ(failure->reason, "No such file or directory (" + dir.file("missing-folder/sstv.1.ppm") + ")");
}

namespace {

// The mean absolute difference per colour value between a picture file's pixels (after its
// header) and the picture sent.
double mean_difference(const Bytes& file, std::size_t header, const corvid::testing::RgbImage& sent) {
  double difference = 0.0;
  for (std::size_t i = 0; i < sent.rgb.size(); ++i) {
    // The bytes are widened to int before subtracting, so that 10 against 30 gives 20 whichever
    // way round. Nothing checks the file's length, so callers compare the size with the header
    // plus the picture first.
    difference += std::abs(int(file[header + i]) - int(sent.rgb[i]));
  }
  return difference / double(sent.rgb.size());
}

}  // namespace

TEST(Program, ListeningFormWritesLivePictures) {
  corvid::testing::FaxTxOptions fax;
  fax.phasing_s = 4.0;
  fax.black_after_s = 1.0;
  const auto card = corvid::testing::sstv_test_card(320, 240);
  // Zero in `pixel_bytes` means that only the header is compared. This is the case for the fax,
  // whose number of rows depends on where decoding began and ended, which is also why its header
  // stops after the width.
  struct Case {
    const char* decoder;
    std::vector<float> audio;
    const char* file;
    const char* header;  // of the picture file, up to its size
    std::size_t pixel_bytes;
  };
  const std::vector<Case> cases{
      {"sstv", corvid::testing::sstv_transmit("Robot 36", card, 12000), "sstv.1.ppm", "P6\n320 240\n255\n",
       320 * 240 * 3},
      {"fax", corvid::testing::fax_transmit(corvid::testing::fax_test_chart(20), 12000, fax), "fax.1.pgm",
       "P5\n1810 ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoder);
    corvid::testing::KiwiSim sim(kiwi_playing(c.audio, 12000, 4.0));
    TempDir dir;
    // The playing time at four times real time, rounded up, plus 3 s for login and the last rows:
    // 36 s of audio would give 9 + 3 = 12.
    const auto seconds = static_cast<int>(std::ceil(c.audio.size() / 12000.0 / 4.0)) + 3;
    const auto r = rxbench_for({"127.0.0.1", std::to_string(sim.port()), "14230", std::to_string(seconds), c.decoder},
                               dir.path().string(), std::chrono::seconds(seconds + 30));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\n +[0-9.]+s picture 1 start\n"))) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\n +[0-9.]+s picture 1 done, [0-9]+ lines\n"))) << r.err;
    EXPECT_NE(r.err.find(std::string("wrote ") + c.file + " ("), std::string::npos) << r.err;
    const auto image = read_bytes(dir.file(c.file));
    const std::string text(image.begin(), image.end());
    ASSERT_TRUE(text.starts_with(c.header)) << text.substr(0, 20);
    if (c.pixel_bytes > 0) {
      ASSERT_EQ(image.size(), std::string_view(c.header).size() + c.pixel_bytes);
      // The picture sent: Robot 36 smears the card's hard edges over a few pixels (about 25 per
      // colour value on average), where a wrong picture differs by about 100.
      EXPECT_LT(mean_difference(image, std::string_view(c.header).size(), card), 35.0);
    }
  }
}

// ---- decode ----------------------------------------------------------------------------------

namespace {

corvid::testing::RunResult rxbench_env(const std::vector<std::string>& args,
                                       std::vector<std::pair<std::string, std::string>> env) {
  corvid::testing::RunOptions options;
  options.env = std::move(env);
  // Both variables are taken out of the environment so that a setting in the tester's shell cannot
  // change the results. CHUNK is left alone when the test sets it itself, because it must not be
  // both set and unset.
  options.unset_env = {"CW_DEBUG"};
  if (std::none_of(options.env.begin(), options.env.end(), [](auto& e) { return e.first == "CHUNK"; })) {
    options.unset_env.push_back("CHUNK");
  }
  options.timeout = std::chrono::seconds(60);
  return corvid::testing::run_process(RXBENCH_EXE, args, options);
}

std::string fixture(const std::string& name) { return std::string(CORVID_FIXTURES_DIR) + "/digi/" + name; }

void write_samples(const std::string& path, uint32_t rate, const std::vector<float>& samples) {
  std::vector<int16_t> pcm16;
  for (float x : samples) {
    // Clamping to ±1 and scaling by 32767 keeps the result within 16 bits on both sides; 0.5
    // becomes 16384, since lround rounds 16383.5 away from zero.
    pcm16.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));
  }
  ASSERT_TRUE(rx::write_wav(path, rate, std::span<const int16_t>(pcm16)));
}

}  // namespace

TEST(Decode, RttyFromAnotherGenerator) {
  // minimodem: mark 2125 Hz, space 1955 Hz, 8000 samples/s.
  const auto r = rxbench_env({"decode", "rtty", fixture("rtty_minimodem_8k.wav")}, {{"CHUNK", "0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CQ DE DL1ABC DL1ABC K\nUR RST 599 5NN? 73 (QRU)\n"), std::string::npos) << r.out;
  float mark = 0, space = 0;
  const auto at = r.err.find("\ntones (");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(std::sscanf(r.err.c_str() + at, "\ntones (%f, %f)\n", &mark, &space), 2) << r.err;
  EXPECT_NEAR(mark, 2125.0f, 10.0f);
  // The mark frequency may be a few hertz off, but the distance between the tones has to be
  // exactly the 170 Hz of the recording, 2125 - 1955.
  EXPECT_EQ(mark - space, 170.0f);
  // sscanf would accept any number of digits, so the line is built again from the values it read
  // to check that each is printed with one decimal.
  EXPECT_NE(r.err.find(fmt::format("tones ({:.1f}, {:.1f})\n", mark, space)), std::string::npos) << r.err;
}

TEST(Decode, CwFromAnotherGeneratorWithAnyChunkSize) {
  // ebook2cw through Ogg Vorbis, 22 WPM at 650 Hz, 8000 samples/s.
  const auto path = fixture("cw_ebook2cw_8k.wav");
  // An empty entry leaves CHUNK unset, and "abc" does not parse; both must still decode. Size 1
  // feeds single samples, which shows that the result does not depend on where chunks begin.
  for (const char* chunk : {"", "4096", "abc", "1"}) {
    SCOPED_TRACE(chunk);
    std::vector<std::pair<std::string, std::string>> env;
    if (*chunk != '\0') env.emplace_back("CHUNK", chunk);
    const auto r = rxbench_env({"decode", "cw", path}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CQ DE DL1ABC/P PSE K"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_NE(r.err.find("\ntone 650 Hz\n"), std::string::npos) << r.err;
  }
  const auto zero = rxbench_env({"decode", "cw", path}, {{"CHUNK", "0"}});
  // A size of zero stops the command before it prints anything. Here it is an error, while the
  // unreadable "abc" above is not.
  EXPECT_NE(zero.status, 0);
  EXPECT_EQ(zero.out, "");
  EXPECT_NE(zero.err.find("chunk size must be non-zero"), std::string::npos) << zero.err;
}

TEST(Decode, SearchRangeIsTakenAsTyped) {
  const auto path = fixture("cw_ebook2cw_8k.wav");
  // A range typed the wrong way round is not swapped, so no frequency lies in it. The command
  // still succeeds, prints just its line end and reports the tone as 0 Hz.
  const auto reversed = rxbench_env({"decode", "cw", path, "700", "300"}, {});
  EXPECT_EQ(reversed.status, 0);
  EXPECT_EQ(reversed.out, "\n");
  EXPECT_NE(reversed.err.find("\ntone 0 Hz\n"), std::string::npos) << reversed.err;
  // 300..700 by default; a range that leaves the tone out finds nothing either.
  const auto above = rxbench_env({"decode", "cw", path, "800", "2000"}, {});
  EXPECT_EQ(above.out, "\n");
}

TEST(Decode, Psk31ByEitherWordAndNoOtherWord) {
  TempDir dir;
  const auto path = dir.file("psk.wav");
  write_samples(path, 12000,
                corvid::testing::psk31_signal("cq de dl1abc pse k", 12000, {.carrier_hz = 1234.0, .noise = {}}));
  // Both words run the same decoder, so output and carrier line have to be identical.
  for (const char* word : {"psk31", "psk"}) {
    SCOPED_TRACE(word);
    const auto r = rxbench_env({"decode", word, path}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cq de dl1abc pse k\n");
    EXPECT_NE(r.err.find("\ncarrier 1234 Hz\n"), std::string::npos) << r.err;
  }
  // Any other word would run PSK31 unasked and print nothing useful: it is refused before the
  // file is read.
  for (const char* word : {"bpsk", "RTTY", "ft8"}) {
    SCOPED_TRACE(word);
    const auto r = rxbench_env({"decode", word, path}, {});
    // Status 2 marks a command line that makes no sense. A file that the decoder cannot work with
    // gives 1, as in the next test.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(fmt::format("rxbench decode: decoder: \"{}\" is not one of rtty, cw, psk31", word)),
              std::string::npos)
        << r.err;
  }
}

// A file whose rate a decoder was not built for is refused by name, with nothing decoded.
TEST(Decode, RatesOutsideTheDecoderRangeAreRefused) {
  TempDir dir;
  const auto no_rate = dir.file("no-rate.wav");
  write_bytes(no_rate, riff({chunk("data", pcm(std::vector<int16_t>(4000, 1000)))}));
  const auto slow = dir.file("slow.wav");
  write_samples(slow, 7, std::vector<float>(4000, 0.1f));
  const auto fast = dir.file("fast.wav");
  write_samples(fast, 1000000, std::vector<float>(4000, 0.1f));
  struct Case {
    const char* word;
    std::string path;
    std::string err_end;
  };
  // The limits differ per decoder and are part of the message. In the last row "psk" reports
  // itself as psk31, because both words lead to the same decoder.
  const Case cases[] = {
      {"cw", no_rate, "cw: CW decoding needs a sample rate from 1000 to 384000 Hz, not 0 Hz\n"},
      {"rtty", slow, "rtty: RTTY decoding needs a sample rate from 6000 to 384000 Hz, not 7 Hz\n"},
      {"psk31", fast, "psk31: PSK31 decoding needs a sample rate from 2000 to 384000 Hz, not 1000000 Hz\n"},
      {"psk", no_rate, "psk31: PSK31 decoding needs a sample rate from 2000 to 384000 Hz, not 0 Hz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.path);
    const auto r = rxbench_env({"decode", c.word, c.path}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // This has to come before the subtraction: with a shorter text the unsigned difference would
    // wrap to a huge position, and substr would throw instead of showing the text.
    ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << r.err;
  }
}

TEST(Decode, NothingFoundPrintsAnEmptyLine) {
  TempDir dir;
  const auto empty = dir.file("empty.wav");
  write_bytes(empty, riff({chunk("fmt ", fmt_body(12000)), chunk("data", {})}));
  struct Case {
    const char* word;
    std::string path;
    const char* last_err;
  };
  // Files without a single sample are a success with nothing found. Each decoder then reports its
  // frequency as zero, and the line end on standard output is still printed.
  for (const auto& c : {Case{"cw", empty, "tone 0 Hz\n"}, Case{"rtty", empty, "tones (0.0, 0.0)\n"},
                        Case{"psk31", empty, "carrier 0 Hz\n"}}) {
    SCOPED_TRACE(std::string(c.word) + " " + c.path);
    const auto r = rxbench_env({"decode", c.word, c.path}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n");
    const std::string want = c.last_err;
    ASSERT_GE(r.err.size(), want.size());
    EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want) << r.err;
  }
}

// ---- probeall --------------------------------------------------------------------------------

TEST(Survey, ListLines) {
  struct Case {
    std::string line;
    // There are three results: a target to probe, nothing for lines that do not concern the survey
    // (including https addresses), and an error text for an address that names an impossible
    // target.
    rx::SurveyLine target;
  };
  const std::vector<Case> cases{
      {R"(    "url": "http://kiwi.example.org:8073",)", rx::SurveyTarget{"kiwi.example.org", 8073}},
      {R"("url":"kiwi2.example.net:8074")", rx::SurveyTarget{"kiwi2.example.net", 8074}},
      {R"(  "url": "https://secure.example:8073",)", std::nullopt},
      {R"("url": "https")", std::nullopt},
      {R"("url": "http")", rx::SurveyTarget{"http", 8073}},
      {R"("url": "http://noport.example/")", rx::SurveyTarget{"noport.example/", 8073}},
      {R"("url": "http://path.example:8073/kiwi",)", rx::SurveyTarget{"path.example:8073/kiwi", 8073}},
      {R"("url": "http://http://twice.example:1234")", rx::SurveyTarget{"twice.example", 1234}},
      {R"("url": "http://big.example:99999")", std::unexpected(std::string("impossible port"))},
      {R"("url": "http://colon.example:")", rx::SurveyTarget{"colon.example", 8073}},
      {R"("url": "10.0.0.1:0")", std::unexpected(std::string("impossible port"))},
      {"\"url\":\t \"\"quotes.example:80\" \"url\": \"second:1\"", rx::SurveyTarget{"quotes.example", 80}},
      {R"({"name": "x", "url": "http://inline.example:8075", "users": 2})", rx::SurveyTarget{"inline.example", 8075}},
      {R"("url": "")", std::unexpected(std::string("empty host name"))},
      {R"("name": "no address here",)", std::nullopt},
      {R"("URL": "http://case.example:8073")", std::nullopt},
      {R"(url: http://bare.example:8073)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rx::parse_survey_line(c.line), c.target);
  }
}

TEST(Survey, ListFilesSplitAtLineEnds) {
  const std::string text =
      "[\r\n  {\r\n    \"url\": \"http://a.example:8074\",\r\n    \"name\": \"A\"\r\n  },\r\n"
      "  {\"url\": \"https://b.example\"},\n"
      "  {\"url\": \"c.example\"}\r\r\n"
      "\"url\": \"d.example:9\"";  // no line end at the very end
  // Both kinds of line end are accepted, the https entry is left out, and the last line counts
  // although nothing ends it. Order is kept, because the survey reports in list order.
  EXPECT_EQ(rx::parse_survey_list(text),
            (std::vector<rx::SurveyTarget>{{"a.example", 8074}, {"c.example", 8073}, {"d.example", 9}}));
  EXPECT_TRUE(rx::parse_survey_list("").empty());
  EXPECT_TRUE(rx::parse_survey_list("\n\r\n{}\n").empty());
}

TEST(Survey, FailureReasons) {
  // The reason is what follows the last colon, without surrounding blanks, so that failures of
  // different receivers fall into one group. The rule is purely textual: a redirect is reduced to
  // its port number, and a text that ends in a colon has an empty reason.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"KiwiSDR 10.0.0.1:8073: timed out", "timed out"},
      {"timed out", "timed out"},
      {"  timed out\t", "timed out"},
      {"KiwiSDR host:8073: Connection refused", "Connection refused"},
      {"no auth reply", "no auth reply"},
      {"ends in a colon:", ""},
      {"", ""},
      {"too_busy=3", "too_busy=3"},
      {"redirect=http://kiwi2.example:8074", "8074"},
  };
  for (const auto& [error, reason] : cases) {
    EXPECT_EQ(rx::failure_reason(error), reason) << error;
  }
}

TEST(Survey, TallyPrintsTheFirst25FailuresAndCountsAll) {
  rx::SurveyTally tally;
  std::string lines;
  int printed = 0;
  // Numbers 0 and 16 are usable, the other 30 fail. Of these, 20 have a remainder of 0 or 1 by
  // three and time out, and the ten with remainder 2 split at 16 into five "password required" and
  // five "closed:".
  for (int i = 0; i < 32; ++i) {
    rx::SurveyResult r{fmt::format("h{}:8073", i), {}};
    if (i % 16 != 0) {
      // 30 failures: 20 time-outs (two spellings), 5 refusals, 5 with an empty reason
      const char* error = i % 3 == 0 ? "KiwiSDR h:8073: timed out"
                          : i % 3 == 1 ? "timed out"
                          : i < 16     ? "password required"
                                       : "closed:";
      r.outcome = std::unexpected(error);
    }
    // A line comes back only while fewer than 25 failures have been printed, though each failure
    // is still counted. The lines keep the full error text, and only the summary reduces it to a
    // reason. The 25th failure is h26, since h0 and h16 are usable.
    if (auto line = tally.add(r)) {
      lines += *line;
      ++printed;
    }
  }
  EXPECT_EQ(tally.usable(), 2);
  EXPECT_EQ(tally.failed(), 30);
  EXPECT_EQ(printed, 25);
  EXPECT_TRUE(lines.starts_with("  FAIL h1:8073: timed out\n  FAIL h2:8073: password required\n"
                                "  FAIL h3:8073: KiwiSDR h:8073: timed out\n"))
      << lines;
  EXPECT_TRUE(lines.ends_with("  FAIL h26:8073: closed:\n")) << lines;  // the 25th failure
  // Groups are sorted by rising count, with equal counts in order of their reason, so the most
  // common one stands last. The empty reason of "closed:" keeps its own line, which ends in
  // blanks.
  EXPECT_EQ(tally.summary(3.14159),
            "usable 2, failed 30, 3.1s\n"
            "     5  \n"
            "     5  password required\n"
            "    20  timed out\n");

  rx::SurveyTally none;
  EXPECT_EQ(none.summary(0.0), "usable 0, failed 0, 0.0s\n");
}

TEST(Survey, PoolOf200ThreadsInTargetOrder) {
  std::vector<rx::SurveyTarget> targets;
  for (int i = 0; i < 450; ++i) targets.push_back({fmt::format("t{}", i), static_cast<uint16_t>(i)});
  // Every probe waits until its whole group of 200 has started, so a pool that ran fewer threads
  // at once shows as a time-out and one that ran more shows in the peak.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int arrived[3] = {0, 0, 0};
  int running = 0;
  int peak = 0;
  bool stalled = false;
  const rx::SurveyProbe probe = [&](const std::string& host, uint16_t port) -> rx::ProbeOutcome {
    std::unique_lock lock(mu);
    // Numbers each probe by its start: 0 to 199 form the first group, 200 to 399 the second and
    // the last 50 the third. The shared counters are only touched under the mutex.
    const int batch = std::min(started++ / 200, 2);
    const int batch_size = batch < 2 ? 200 : 50;
    ++arrived[batch];
    peak = std::max(peak, ++running);
    cv.notify_all();
    // The wait gives up the lock so that others can arrive. If a group is not complete after 20 s,
    // `stalled` releases all waiting probes, and the test ends with a failed check instead of
    // hanging.
    if (!cv.wait_for(lock, std::chrono::seconds(20),
                     [&] { return arrived[batch] >= batch_size || stalled; })) {
      stalled = true;
      cv.notify_all();
    }
    // Has to happen before the lock is released. Otherwise a replacement probe could be counted
    // while this one still was, and the peak would exceed the pool size.
    --running;
    lock.unlock();
    // An exception from one probe has to become that target's outcome, with its text as the error.
    // Escaping from a pool thread, it would end the whole process.
    if (port == 7) throw std::runtime_error("boom");
    if (port % 2 == 1) return std::unexpected(host + " refused");
    return {};
  };
  std::vector<std::string> labels;
  std::vector<rx::ProbeOutcome> outcomes;
  // The callback fills both vectors without a lock, so it depends on being called one at a time.
  // The labels compared below also show that results come in target order, although probes finish
  // in any order.
  rx::run_survey(targets, probe, rx::kSurveyPool, [&](const rx::SurveyResult& r) {
    labels.push_back(r.label);
    outcomes.push_back(r.outcome);
  });
  EXPECT_FALSE(stalled);
  EXPECT_EQ(peak, 200);
  ASSERT_EQ(labels.size(), 450u);
  for (int i = 0; i < 450; ++i) {
    EXPECT_EQ(labels[i], fmt::format("t{}:{}", i, i));
    EXPECT_EQ(outcomes[i].has_value(), i % 2 == 0) << i;
  }
  EXPECT_EQ(outcomes[7].error(), "boom");
  EXPECT_EQ(outcomes[9].error(), "t9 refused");
}

namespace {

std::size_t entries(const char* dir) {
  // Walking /proc/self/fd opens a descriptor of its own, which is counted as well. It is there in
  // both the earlier and the later count and so cancels out.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

corvid::testing::KiwiSimOptions answering(std::optional<std::string> reply) {
  corvid::testing::KiwiSimOptions o;
  o.auth_reply = std::move(reply);
  return o;
}

// A loopback port where nothing listens.
uint16_t refused_port() {
  corvid::testing::KiwiSim gone;
  // The port number is copied out before the simulator is destroyed, and its destruction is what
  // frees the port.
  return gone.port();
}

}  // namespace

TEST(Survey, RealProbesLeaveNoSocketOrThreadBehind) {
  // Both counts are taken before any simulator exists, and the inner block below destroys the
  // simulators before counting again. What is left over can then only come from the probes.
  const auto fds_before = entries("/proc/self/fd");
  const corvid::testing::ThreadCount threads;
  std::map<std::string, int> reasons;
  int usable = 0;
  {
    using corvid::testing::KiwiSim;
    const uint16_t refused = refused_port();
    KiwiSim ok(answering("badp=0"));
    KiwiSim password(answering("badp=1"));
    KiwiSim busy(answering("too_busy=3"));
    KiwiSim silent(answering(std::nullopt));
    const uint16_t ports[] = {ok.port(), password.port(), busy.port(), refused};
    std::vector<rx::SurveyTarget> targets;
    // The four ports take turns, which gives 113, 113, 112 and 112 targets. The five silent ones
    // at 400, 410, 420, 430 and 440 replace three usable and two busy targets, so 110 usable, 113
    // with a password, 110 busy and 112 refused remain.
    for (int i = 0; i < 450; ++i) {
      // Silent receivers hold their probe for the whole time-out.
      targets.push_back({"127.0.0.1", i >= 400 && i % 10 == 0 ? silent.port() : ports[i % 4]});
    }
    // Three seconds instead of the command's five shorten the wait for the silent receivers, which
    // have to run into the time-out.
    const rx::SurveyProbe probe = [](const std::string& host, uint16_t port) {
      return corvid::receiver::probe(host, port, std::chrono::seconds(3));
    };
    rx::run_survey(targets, probe, rx::kSurveyPool, [&](const rx::SurveyResult& r) {
      if (r.outcome) {
        ++usable;
      } else {
        ++reasons[rx::failure_reason(r.outcome.error())];
      }
    });
  }
  EXPECT_EQ(usable, 110);
  EXPECT_EQ(reasons, (std::map<std::string, int>{{"Connection refused", 112},
                                                 {"no auth reply", 5},
                                                 {"password required", 113},
                                                 {"too_busy=3", 110}}));
  EXPECT_EQ(entries("/proc/self/fd"), fds_before);
  EXPECT_TRUE(threads.back());
}

TEST(Program, ProbeallSurveysAListFile) {
  using corvid::testing::KiwiSim;
  const uint16_t refused = refused_port();
  KiwiSim ok(answering("badp=0"));
  KiwiSim password(answering("badp=1"));
  KiwiSim busy(answering("too_busy=3"));
  TempDir dir;
  const auto list = dir.file("kiwis.json");
  // Of the seven entries four become targets. The https address and the entry without an address
  // are passed over without being mentioned, and the fifth repeats the first once its doubled
  // prefix is gone. Braces are doubled because the text goes through fmt::format.
  const std::string text = fmt::format(
      "[\r\n"
      "  {{\"name\": \"one\", \"url\": \"http://127.0.0.1:{}\"}},\r\n"
      "  {{\"url\": \"https://127.0.0.1:{}\"}},\r\n"
      "  {{\"url\": \"127.0.0.1:{}\"}},\r\n"
      "  {{\"url\": \"http://127.0.0.1:{}\"}},\r\n"
      "  {{\"url\": \"http://http://127.0.0.1:{}\"}},\r\n"
      "  {{\"comment\": \"no address\"}},\r\n"
      "  {{\"url\": \"http://127.0.0.1:{}\"}}\r\n"
      "]\r\n",
      ok.port(), ok.port(), password.port(), busy.port(), ok.port(), refused);
  write_bytes(list, Bytes(text.begin(), text.end()));

  // The survey itself succeeds, so the status is 0 although three receivers fail. The result goes
  // to standard output, while the number of addresses, the skipped lines and each failure go to
  // standard error, in list order.
  const auto r = rxbench({"probeall", list});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("usable 1, failed 3, [0-9]+\\.[0-9]s\n"
                                                  "     1  Connection refused\n"
                                                  "     1  password required\n"
                                                  "     1  too_busy=3\n")))
      << r.out;
  // The doubled prefix names the first receiver again.
  EXPECT_EQ(r.err, fmt::format("4 urls\n"
                               "skipped 1 line: 1 duplicate\n"
                               "  FAIL 127.0.0.1:{}: password required\n"
                               "  FAIL 127.0.0.1:{}: too_busy=3\n"
                               "  FAIL 127.0.0.1:{}: KiwiSDR 127.0.0.1:{}: Connection refused\n",
                               password.port(), busy.port(), refused, refused));
}

TEST(Program, ProbeallListFileProblems) {
  TempDir dir;
  const auto missing = rxbench({"probeall", dir.file("absent.json")});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "list file: No such file or directory\n");

  const auto empty = dir.file("empty.json");
  // A list without addresses is a valid survey of nothing, unlike a list that cannot be read.
  write_bytes(empty, Bytes{'[', ']', '\n'});
  const auto none = rxbench({"probeall", empty});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "0 urls\n");
  EXPECT_EQ(none.out, "usable 0, failed 0, 0.0s\n");
}

namespace {

// A clip whose samples all differ, so that a recording shows exactly which part of it arrived.
corvid::testing::KiwiAudio ramp_clip(int samples, double speed) {
  corvid::testing::KiwiAudio clip;
  // 37 is odd, so the values pass through all 65536 levels before one repeats; they begin with
  // -32768 and -32731. In a longer clip equal values lie 65536 samples apart, so a shift by a few
  // samples is still noticed.
  for (int i = 0; i < samples; ++i) clip.samples.push_back(static_cast<int16_t>((i * 37) % 65536 - 32768));
  clip.loop = false;
  clip.speed = speed;
  return clip;
}

// Checks that `path` is a complete WAV file at 12000 Hz whose header describes exactly its
// `count` samples, and that those are the first `count` samples served.
void expect_recording_of(const std::string& path, const std::vector<int16_t>& served, std::size_t count) {
  const Bytes file = read_bytes(path);
  // Stops this helper before header_of and the loop index into a file of the wrong length. 6000
  // samples have to make exactly 12044 bytes.
  ASSERT_EQ(file.size(), 44 + 2 * count);
  const auto data = static_cast<uint32_t>(2 * count);
  EXPECT_EQ(header_of(file), (WavHeader{12000, data + 36, data}));
  const auto wav = rx::read_wav(file);
  ASSERT_TRUE(wav.has_value());
  ASSERT_LE(count, served.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Served as s / 32768, delivered as trunc(x * 32767).
    const float x = static_cast<float>(served[i]) / 32768.0f;
    // The two scales differ, so most samples lose one step towards zero: 1000 arrives as
    // trunc(999.97) = 999 and -32768 as -32767. The expected value repeats this instead of
    // allowing a tolerance.
    const auto want = static_cast<int16_t>(std::trunc(x * 32767.0f));
    ASSERT_EQ(static_cast<int16_t>(std::lround(wav->samples[i] * 32768.0f)), want) << i;
  }
}

// The seconds are a string because they go onto the command line as typed. 300 and 700 are the
// filter edges in hertz, as in the session parameters of RecordStopsWhenItsFileIsFull.
std::vector<std::string> record_args(uint16_t port, const std::string& seconds, const std::string& out) {
  return {"record", "127.0.0.1", std::to_string(port), "14074", "cw", "300", "700", seconds, out};
}

}  // namespace

TEST(Program, RecordWritesTheServedAudio) {
  corvid::testing::KiwiSimOptions options;
  options.audio = ramp_clip(6000, 4.0);  // half a second of audio arrives within the first second
  corvid::testing::KiwiSim sim(options);
  TempDir dir;
  const auto out = dir.file("out.wav");
  const auto r = rxbench(record_args(sim.port(), "2", out));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" audio chunk #1 rate=12000\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fmt::format("wrote {}: 6000 samples at 12000 Hz\n", out)), std::string::npos) << r.err;
  // The clip is played once and ends well before the 2 s are over, so the file has to hold all of
  // its 6000 samples and nothing more.
  expect_recording_of(out, options.audio->samples, 6000);
}

// The output is created before connecting: a path that cannot be written fails at once instead
// of after the whole time, and no server is bothered.
TEST(Program, RecordingCommandsRefuseAnUnwritableOutputBeforeListening) {
  corvid::testing::KiwiSim kiwi;
  corvid::testing::OwrxSim owrx;
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing/out.wav"), "No such file or directory"},
      {dir.path().string(), "Is a directory"},
      {"", "No such file or directory"},
  };
  for (const bool openwebrx : {false, true}) {
    for (const auto& [path, reason] : cases) {
      // owrx takes an empty name as "no recording", so it only sees the other two.
      if (openwebrx && path.empty()) continue;
      SCOPED_TRACE(fmt::format("{} {}", openwebrx ? "owrx" : "record", path));
      // The command is told to listen for 600 s, but the helper kills it after 60. Ending without
      // a time-out is therefore proof that it stopped before listening.
      const auto r = rxbench(openwebrx ? std::vector<std::string>{"owrx", fmt::format("http://127.0.0.1:{}/", owrx.port()),
                                                                  "145500", "nbfm", "600", path}
                                       : record_args(kiwi.port(), "600", path));
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, fmt::format("write wav: {} ({})\n", reason, path));
      EXPECT_EQ(r.out, "");
    }
  }
  // Neither simulator was asked for anything, which shows that the output was tried before the
  // connection.
  EXPECT_TRUE(kiwi.targets().empty());
  EXPECT_TRUE(owrx.targets().empty());
}

// Ctrl-C or a service manager's stop in the middle of a listening command: the receiver stops,
// the recording holds everything received until then, and the status says which signal it was.
TEST(Program, SignalsEndListeningAndKeepWhatWasRecorded) {
  struct Case {
    int signal;
    bool record;
    int status;
    const char* trace;
  };
  // The status follows the shell's convention of 128 plus the signal number: 2 gives 130 and 15
  // gives 143. The last row has no recording and shows that the listening form ends the same way.
  const Case cases[] = {
      {SIGINT, true, 130, "stopped by SIGINT"},
      {SIGTERM, true, 143, "stopped by SIGTERM"},
      {SIGINT, false, 130, "stopped by SIGINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.trace, c.record ? "record" : "listening form"));
    corvid::testing::KiwiSimOptions options;
    options.audio = ramp_clip(120000, 1.0);  // 10 s, more than the test waits
    corvid::testing::KiwiSim sim(options);
    TempDir dir;
    const auto out = dir.file("rec.wav");
    const auto port = std::to_string(sim.port());
    corvid::testing::BackgroundProcess program(
        RXBENCH_EXE, c.record ? record_args(sim.port(), "600", out)
                              : std::vector<std::string>{"127.0.0.1", port, "14074", "600"});
    std::optional<std::string> line;
    // Each line may take up to 10 s to come. No line in that time ends the loop with an empty
    // value, which the next check reports.
    while ((line = program.stderr_line(std::chrono::seconds(10))) && line->find("audio chunk #1") == std::string::npos) {
    }
    ASSERT_TRUE(line.has_value()) << "no audio arrived";
    // Mid-way: a second of audio has been sent.
    for (int i = 0; i < 500 && sim.samples_streamed() < 12000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(program.stop(c.signal), c.status);
    std::string rest;
    while ((line = program.stderr_line(std::chrono::seconds(1)))) rest += *line + "\n";
    EXPECT_NE(rest.find(c.trace), std::string::npos) << rest;
    // The listening form writes no file, so nothing is left to compare.
    if (!c.record) continue;
    std::smatch wrote;
    ASSERT_TRUE(std::regex_search(rest, wrote, std::regex("wrote " + out + ": ([0-9]+) samples at 12000 Hz\n")))
        << rest;
    const std::size_t count = std::stoul(wrote[1]);
    // The server has sent a second; what is still on its way to the program (a sanitizer build
    // processes it slowly) is not in the file, so half of it is the bound.
    EXPECT_GE(count, 6000u);
    // The count is the program's own figure, so it is held against what the server sent. The file
    // is then compared sample by sample up to that count, which shows that the samples it kept are
    // the first ones, without a gap.
    EXPECT_LE(count, sim.samples_streamed());
    expect_recording_of(out, options.audio->samples, count);
  }
}

// The file is the bound of a recording: once it holds all it can, listening ends with a complete
// file and a line that says so. (The real bound is 4 GiB; the session takes a smaller one here.)
TEST(Program, RecordStopsWhenItsFileIsFull) {
  corvid::testing::KiwiSimOptions options;
  // 24000 samples are 48000 bytes, more than twice the limit of 20000 set below, and at speed 4
  // they arrive in half a second. The file therefore has to fill up while audio is still coming.
  options.audio = ramp_clip(24000, 4.0);
  corvid::testing::KiwiSim sim(options);
  TempDir dir;
  const auto out = dir.file("full.wav");
  corvid::receiver::StartParams params;
  params.host = "127.0.0.1";
  params.port = sim.port();
  params.freq_khz = 14074.0;
  params.mode = "cw";
  params.lo_cut = 300;
  params.hi_cut = 700;
  params.audio = true;
  // The session blocks SIGINT and SIGTERM in this process; later tests and their children get
  // the mask back.
  sigset_t mask;
  // With a null new mask the call only reads the current one, and the first argument is ignored.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  // The session runs inside the test process here, so its limit can be passed directly. 20000
  // bytes are 10000 samples, the count expected below.
  const int status = rx::listen_kiwi(params, 600, rx::Recording{out, 20000});
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string err = ::testing::internal::GetCapturedStderr();
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  // A full file is a regular end with status 0, as the recording is complete up to its limit.
  EXPECT_EQ(status, 0) << err;
  EXPECT_LT(took, std::chrono::seconds(60));  // ended by the full file, not by its 600 s
  EXPECT_NE(err.find(out + " is full (20000 bytes of audio, the most a WAV file holds): recording stopped\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("wrote " + out + ": 10000 samples at 12000 Hz\n"), std::string::npos) << err;
  expect_recording_of(out, options.audio->samples, 10000);
}

TEST(Program, ListeningFormTracesAudioAndStatus) {
  corvid::testing::KiwiAudio clip;
  clip.samples.assign(12000, 1000);
  corvid::testing::KiwiSimOptions options;
  options.audio = clip;
  corvid::testing::KiwiSim sim(options);
  const auto r = rxbench({"127.0.0.1", std::to_string(sim.port()), "7074", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" *[0-9]+\\.[0-9]s audio chunk #1 rate=12000\n"))) << r.err;
  // The commands received by the simulator are searched for the defaults of the listening form:
  // upper sideband, 200 to 3000 Hz, with the frequency in kHz to three decimals. The wait allows
  // for a command that the simulator has yet to process.
  EXPECT_TRUE(sim.wait_for([](const auto& c) {
    for (const auto& cmd : c) {
      if (cmd.text == "SET mod=usb low_cut=200 high_cut=3000 freq=7074.000") return true;
    }
    return false;
  }, std::chrono::seconds(1)));
}

// ---- owrx ------------------------------------------------------------------------------------

namespace {

using corvid::testing::OwrxSim;
using corvid::testing::OwrxSimOptions;

corvid::testing::RunResult rxbench_trusting(const std::vector<std::string>& args, const std::string& cert_file) {
  corvid::testing::RunOptions options;
  // SSL_CERT_FILE makes the TLS library accept the test's own certificate, and SSL_CERT_DIR is
  // removed so that the machine's certificate folder plays no part. The debug variables are
  // removed because they could add to the traces that are compared.
  options.env = {{"SSL_CERT_FILE", cert_file}};
  options.unset_env = {"SSL_CERT_DIR", "OWRX_DEBUG", "OWRX_WFDEBUG"};
  options.timeout = std::chrono::seconds(60);
  return corvid::testing::run_process(RXBENCH_EXE, args, options);
}

std::string owrx_url(const OwrxSim& sim) { return fmt::format("http://127.0.0.1:{}/", sim.port()); }

// A tone rising from 300 to 4000 Hz: no stretch of it looks like another, so a slip or a gap shows.
std::vector<float> rising_tone(double rate, double seconds) {
  std::vector<float> out;
  const auto n = static_cast<std::size_t>(rate * seconds);
  const double sweep = (4000.0 - 300.0) / seconds;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The phase is the integral of the frequency, hence the division by 2: over 1.5 s the sweep of
    // about 2467 Hz per second ends at 4000 Hz, while without it the tone would reach 7700.
    out.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (300.0 * t + sweep * t * t / 2.0))));
  }
  return out;
}

// What the receiver records of 48 kHz samples: the low-pass to 12 kHz, written as trunc(x * 32767).
std::vector<int16_t> recorded_from(const std::vector<int16_t>& served) {
  // A fresh decimator starts from the same state as one in a new session, so the first samples
  // agree as well. The whole clip goes through in one call, while the program receives it in
  // pieces, so equal results also show that the filter carries its state across pieces.
  corvid::openwebrx::Decimator4 decimator;
  std::vector<float> filtered;
  decimator.process(served, filtered);
  std::vector<int16_t> out;
  for (float x : filtered) out.push_back(static_cast<int16_t>(std::clamp(std::trunc(x * 32767.0f), -32768.0f, 32767.0f)));
  return out;
}

double correlation(const std::vector<int16_t>& a, const std::vector<float>& b) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += a[i] * double(b[i]);
    aa += a[i] * double(a[i]);
    bb += double(b[i]) * double(b[i]);
  }
  // Dividing by both energies makes the result independent of scale, so 16-bit values can be
  // compared with floats; the same shape gives 1. Both inputs must contain some signal, as silence
  // would give 0/0.
  return ab / std::sqrt(aa * bb);
}

// A receiver that plays `clip` once at twice real time: all of 1.5 s within the first second.
OwrxSimOptions playing_once(const std::vector<float>& clip, bool adpcm) {
  corvid::testing::OwrxSimAudio once;
  once.samples = clip;
  once.loop = false;
  once.speed = 2.0;
  OwrxSimOptions options;
  options.audio_adpcm = adpcm;
  options.audio = std::move(once);
  return options;
}

}  // namespace

TEST(Program, OwrxRecordsTheServedAudio) {
  const auto clip = rising_tone(48000.0, 1.5);
  const auto want = recorded_from(corvid::testing::to_pcm16(clip));
  // 72000 samples at 48 kHz become a quarter as many at 12 kHz.
  ASSERT_EQ(want.size(), 18000u);
  const corvid::testing::TestCertificate cert({"localhost"}, {"127.0.0.1"});
  for (const bool adpcm : {false, true}) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(fmt::format("{} audio over {}", adpcm ? "ADPCM" : "raw", tls ? "wss" : "ws"));
      OwrxSimOptions options = playing_once(clip, adpcm);
      if (tls) options.tls = corvid::testing::OwrxSimTls{0, cert.cert_pem(), cert.key_pem()};
      OwrxSim sim(options);
      // The https address uses a host name and the http one the bare address; the certificate
      // above covers both.
      const std::string url = tls ? fmt::format("https://localhost:{}/", sim.tls_port()) : owrx_url(sim);
      TempDir dir;
      const auto out = dir.file("owrx.wav");
      const auto r = rxbench_trusting({"owrx", url, "145500", "nbfm", "3", out}, cert.cert_file());
      EXPECT_EQ(r.status, 0) << r.err;
      // The printed rate is the number of samples over the time listened, not the rate of the
      // audio: 1.5 s of audio in a 3 s session gives 18000 / 3 = 6000 Hz beside the reported
      // 12000.
      EXPECT_NE(r.err.find("audio: 18000 samples in 3 s → 6000 Hz (reported 12000)\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(fmt::format("wrote {}\n", out)), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("rx:error"), std::string::npos) << r.err;

      const auto wav = rx::read_wav(read_bytes(out));
      ASSERT_TRUE(wav.has_value());
      EXPECT_EQ(wav->rate, 12000u);
      ASSERT_EQ(wav->samples.size(), want.size());  // every sample, none twice
      if (adpcm) {
        // ADPCM loses detail, so single samples cannot match and the shape of the whole is
        // compared. A slip of the rising tone by a few samples would lower the correlation. Raw
        // audio has to match exactly.
        EXPECT_GT(correlation(want, wav->samples), 0.995);
      } else {
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(static_cast<int16_t>(std::lround(wav->samples[i] * 32768.0f)), want[i]) << i;
        }
      }
    }
  }
}

// owrx waits in two parts around its retune; a signal in the first ends it without retuning, and
// the capture is written and summed up over the time actually listened.
TEST(Program, OwrxSignalEndsTheWaitAndWritesTheCapture) {
  const auto clip = rising_tone(48000.0, 1.5);
  const auto want = recorded_from(corvid::testing::to_pcm16(clip));
  OwrxSim sim(playing_once(clip, false));
  TempDir dir;
  const auto out = dir.file("owrx.wav");
  // The retune is set for 300 s into a 600 s session, so the signal arrives in the first part of
  // the wait.
  corvid::testing::BackgroundProcess program(RXBENCH_EXE,
                                             {"owrx", owrx_url(sim), "145500", "nbfm", "600", out, "then=7100:usb:300"});
  std::optional<std::string> line;
  while ((line = program.stderr_line(std::chrono::seconds(10))) && line->find("status:") == std::string::npos) {
  }
  ASSERT_TRUE(line.has_value()) << "no status";
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the clip takes 0.75 s
  EXPECT_EQ(program.stop(SIGTERM), 143);
  std::string rest;
  while ((line = program.stderr_line(std::chrono::seconds(1)))) rest += *line + "\n";
  EXPECT_NE(rest.find("stopped by SIGTERM\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find(">>> retune"), std::string::npos) << rest;
  EXPECT_NE(rest.find(fmt::format("wrote {}\n", out)), std::string::npos) << rest;
  std::smatch summary;
  // A session that was cut short prints its time with one decimal, whereas a full one prints whole
  // seconds, as in "in 3 s" above.
  ASSERT_TRUE(std::regex_search(rest, summary, std::regex("audio: ([0-9]+) samples in [0-9]+\\.[0-9] s → [0-9]+ Hz \\(reported 12000\\)\n")))
      << rest;
  const std::size_t count = std::stoul(summary[1]);
  const auto wav = rx::read_wav(read_bytes(out));
  ASSERT_TRUE(wav.has_value());
  // The count in the summary has to be the number of samples in the file, which shows that both
  // come from the same capture and that the file was written completely.
  ASSERT_EQ(wav->samples.size(), count);
  ASSERT_GT(count, 0u);
  ASSERT_LE(count, want.size());
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(static_cast<int16_t>(std::lround(wav->samples[i] * 32768.0f)), want[i]) << i;
  }
}

TEST(Program, OwrxRetuneScheduleSwitchesTheServersProfile) {
  OwrxSimOptions options;
  options.audio.emplace();
  options.audio->samples.assign(48000, 0.1f);
  // The waterfall has to send something within the 4 s session, since its first line is among the
  // traces checked below.
  options.wf_interval = std::chrono::milliseconds(100);
  OwrxSim sim(options);
  // The switch to 2 m at the start holds the next one off for 3 s: the retune after 2 s waits.
  const auto r = rxbench({"owrx", owrx_url(sim), "145500", "nbfm", "4", "", "then=7100:lsb:2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\n +2\.[0-9]s >>> retune to 7100 kHz lsb\n)"))) << r.err;
  EXPECT_NE(r.err.find(R"( rx:msg: "CLIENT DE SERVER server=openwebrx version=1.2.2")"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" wf #1 cf=145262.5 span=1875.0\n"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(s status: "receiving" rate=12000 smeter=[-0-9.e]+ ranges=\[\[6972\.0,7228\.0\],\[143800\.0,146200\.0\]\]\n)")))
      << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\naudio: [0-9]+ samples in 4 s → [0-9]+ Hz \(reported 12000\)\n$)")))
      << r.err;

  // 7100 kHz lies outside the 2 m range, so the retune can only work by changing the server to the
  // profile that covers it.
  EXPECT_EQ(sim.active_profile(), "sim|40m");
  const auto dsp = sim.dsp();
  EXPECT_EQ(dsp.mod, "lsb");
  // 7100 kHz is the middle of the 6972 to 7228 kHz range, so no offset remains. The passband of
  // lower sideband lies below the carrier, which makes both edges negative and puts -3000 first.
  EXPECT_EQ(dsp.offset_freq, 0);
  EXPECT_EQ(dsp.low_cut, -3000);
  EXPECT_EQ(dsp.high_cut, -200);
  EXPECT_EQ(dsp.starts, 2u);  // once in 2 m, once after the switch to 40 m
  std::vector<std::string> selected;
  for (const auto& text : sim.received()) {
    if (text.find("selectprofile") != std::string::npos) selected.push_back(text);
  }
  // Exactly two switches, in this order. A third request would mean that the held-back retune had
  // been sent more than once.
  EXPECT_EQ(selected, (std::vector<std::string>{R"({"params":{"profile":"sim|2m"},"type":"selectprofile"})",
                                                R"({"params":{"profile":"sim|40m"},"type":"selectprofile"})"}));
}

TEST(Program, OwrxConnectionThatEndsBeforeTheRetuneEndsTheCommand) {
  OwrxSimOptions options;
  options.close_after_greeting = corvid::testing::OwrxSimClose{};
  OwrxSim sim(options);
  // The "then" argument leaves frequency and mode empty and asks for a retune after 20 s, so the
  // wait is split in two even though nothing would change. The lost connection has to end the
  // first part without starting the second.
  const auto r = rxbench({"owrx", owrx_url(sim), "145500", "nbfm", "30", "", "then=::20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("rx:error: \"OpenWebRX refused: 127.0.0.1:{} closed the connection at once\"\n",
                                   sim.port())),
            std::string::npos)
      << r.err;
  // Ended at once: no retune of a connection that is gone, and the rate over the time listened.
  EXPECT_EQ(r.err.find(">>> retune"), std::string::npos) << r.err;
  // The single digit before the point requires an end within ten seconds, far from the 30 that
  // were asked for. No samples over a time above zero give 0 Hz, unlike the 0/0 in the next run.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(s connection ended\naudio: 0 samples in [0-9]\.[0-9] s → 0 Hz)")))
      << r.err;

  // No time to listen: no audio, and a rate of nothing in nothing.
  OwrxSim quiet;
  const auto none = rxbench({"owrx", owrx_url(quiet), "145500", "nbfm", "0"});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.err.ends_with("audio: 0 samples in 0 s → NaN Hz (reported 12000)\n")) << none.err;
}

// ---------------------------------------------------------------------------------------------
// Slotted modes from files: ft8, ft4, wspr

TEST(SlotFiles, StartFromWsjtxFileNames) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases{
      {"250101_123015.wav", 12 * 3600 + 30 * 60 + 15},
      {"/home/op/save/250101_123015.wav", 12 * 3600 + 30 * 60 + 15},
      {"250101_1230.wav", 12 * 3600 + 30 * 60},  // WSPR files carry minutes only
      {"rx-250101_000000-20m.wav", 0},
      {"250101_235959", 86399},
      {"ft8sim_crowded.wav", std::nullopt},
      {"/rec/250101_123015/slot.wav", std::nullopt},  // a stamped folder does not date its files
      {"1250101_123015.wav", std::nullopt},           // seven digits are another number
      {"250101_1230151.wav", std::nullopt},
      {"250101_12301.wav", std::nullopt},
      {"250101-123015.wav", std::nullopt},
      {"250101_243000.wav", std::nullopt},
      {"250101_126000.wav", std::nullopt},
      {"250101_123060.wav", std::nullopt},
  };
  for (const auto& [name, seconds] : cases) {
    SCOPED_TRACE(name);
    // The result is the second of the day: 12:30:15 is 45015, and 23:59:59 is the largest, 86399.
    // Hours, minutes and seconds out of range give nothing rather than being carried over, and
    // digits directly before or after the stamp spoil it.
    EXPECT_EQ(rx::file_start_seconds(name), seconds);
  }
}

namespace {

// The listening form's decode line of each message the library finds in one slot.
std::string ft8_lines(std::span<const float> slot, uint32_t rate, bool ft4, const std::string& utc) {
  std::string out;
  for (const auto& d : corvid::ft8::decode(slot, rate, ft4)) {
    // Repeats the layout of the live decode line by hand instead of calling rx::decode_line, so a
    // change of the program's layout shows up as a difference.
    out += fmt::format("{} {:+5.1f} {:+4.2f} {:6.1f}  {}\n", utc, d.snr, d.dt, d.freq, d.text);
  }
  return out;
}

}  // namespace

TEST(Program, Ft8AndFt4FilesPrintWhatTheDecoderFinds) {
  TempDir dir;
  struct Case {
    std::string word;
    std::string fixture;
    std::string saved_as;  // "" runs the committed file under its own name
    std::string utc;
  };
  // A name without a time stamp labels its slot 000000. The FT4 row carries 101507 because FT4
  // slots last 7.5 s and the half second has no place in the label.
  const std::vector<Case> cases{
      {"ft8", "ft8/ft8sim_crowded.wav", "", "000000"},
      {"ft8", "ft8/ft8sim_crowded.wav", "250101_101530.wav", "101530"},
      {"ft8", "ft8/ft8sim_dxped_m12.wav", "", "000000"},
      {"ft4", "ft8/ft4sim_slot.wav", "", "000000"},
      {"ft4", "ft8/ft4sim_slot.wav", "250101_101507.wav", "101507"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.fixture + " " + c.saved_as);
    const std::string fixture = std::string(CORVID_FIXTURES_DIR) + "/" + c.fixture;
    std::string path = fixture;
    if (!c.saved_as.empty()) {
      path = dir.file(c.saved_as);
      // Copied under a stamped name, the same audio has to give the same decodes with only the
      // time changed.
      fs::copy_file(fixture, path);
    }
    const auto audio = fixture_wav(c.fixture);
    const std::string expected = ft8_lines(audio.samples, audio.rate, c.word == "ft4", c.utc);
    // Without this check, a decoder that found nothing would make two empty texts equal and the
    // test would pass.
    ASSERT_FALSE(expected.empty());
    const auto r = rxbench({c.word, path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(first_line(r.err), rx::preamble_text(audio) + "\n");
  }
}

// A recording of several slots is cut at the slot boundaries, each slot decoded alone and labelled
// with its own start (which wraps at midnight).
TEST(Program, Ft8FileOfTwoSlots) {
  TempDir dir;
  const auto first = fixture_wav("ft8/ft8sim_cq_m17.wav");
  const auto second = fixture_wav("ft8/ft8sim_crowded.wav");
  // The second recording must begin exactly on the slot boundary at 180000 samples, otherwise its
  // decodes would be cut in the middle.
  ASSERT_EQ(first.samples.size(), 15u * 12000u);
  std::vector<float> both = first.samples;
  both.insert(both.end(), second.samples.begin(), second.samples.end());
  for (const auto& [name, utcs] : std::vector<std::pair<std::string, std::pair<std::string, std::string>>>{
           {"250101_101500.wav", {"101500", "101515"}}, {"250101_235945.wav", {"235945", "000000"}}}) {
    SCOPED_TRACE(name);
    const auto path = dir.file(name);
    // The audio goes through the file before the expected lines are computed. Writing rounds it to
    // 16 bits, and the decoder has to see the very samples the program will read for the printed
    // numbers to agree.
    ASSERT_TRUE(rx::write_wav(path, 12000, std::span<const float>(both)).has_value());
    const auto audio = rx::read_wav(read_bytes(path)).value();
    const auto slot = std::span<const float>(audio.samples);
    const std::string expected = ft8_lines(slot.first(180000), 12000, false, utcs.first) +
                                 ft8_lines(slot.subspan(180000), 12000, false, utcs.second);
    // Each slot has to contribute at least one line, so that a program that left one out could not
    // match.
    ASSERT_NE(expected.find(utcs.first + " "), std::string::npos);
    ASSERT_NE(expected.find(utcs.second + " "), std::string::npos);
    const auto r = rxbench({"ft8", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
}

// wsprsim's slot (complex baseband at 375 Hz) as the 12 kHz USB audio a receiver would save.
TEST(Program, WsprFilePrintsEachDecode) {
  TempDir dir;
  const std::string fixtures = std::string(CORVID_FIXTURES_DIR) + "/wspr/";
  const auto c2 = corvid::testing::read_c2(fixtures + "wsprsim_slot.c2");
  ASSERT_TRUE(c2) << c2.error();
  const auto path = dir.file("250101_1230.wav");
  // The slot's centre is placed at 1500 Hz in the audio, and the decode call below is given the
  // same centre.
  const auto samples = corvid::testing::c2_to_audio(c2->samples, 1500.0);
  ASSERT_TRUE(rx::write_wav(path, 12000, std::span<const float>(samples)).has_value());
  const auto audio = rx::read_wav(read_bytes(path)).value();

  // The layout of a live decode line (the slot start, snr, dt, frequency, then the message).
  std::string expected;
  // The expected lines come from the library run on the samples as read back from the file. The
  // label 123000 follows from the file name, which has only hours and minutes.
  for (const auto& d : corvid::wspr::decode(audio.samples, audio.rate, 1500.0)) {
    expected += fmt::format("123000 {:+5.1f} {:+4.2f} {:6.1f}  {} {} {} dBm\n", static_cast<float>(d.snr),
                            static_cast<float>(d.dt), static_cast<float>(d.freq), d.call, d.grid, d.power);
  }
  // Every transmission wsprsim put in the slot is among them, with its locator and power.
  std::ifstream truth(fixtures + "wsprsim_slot.txt");
  std::string line;
  int transmissions = 0;
  while (std::getline(truth, line)) {
    // Blank lines and those starting with # are comments in the list. Of the others only the first
    // three words are used: call, locator and power.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string call, grid, power;
    in >> call >> grid >> power;
    ++transmissions;
    EXPECT_NE(expected.find("  " + call + " " + grid + " " + power + " dBm\n"), std::string::npos) << call;
  }
  // If the list could not be opened, the loop would run zero times and check nothing; this turns
  // that into a failure.
  ASSERT_GT(transmissions, 0);

  const auto r = rxbench({"wspr", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(first_line(r.err), rx::preamble_text(audio) + "\n");
}

// Two Robot 36 pictures in one recording: the first is written numbered when the second starts,
// the second under the name given, as "fax" does.
TEST(Program, SstvFileWritesEachPicture) {
  TempDir dir;
  const auto card = corvid::testing::sstv_test_card(320, 240);
  auto audio = corvid::testing::sstv_transmit("Robot 36", card, 12000);
  // The copy is needed, because inserting a vector's own range into itself is not allowed: growing
  // it would invalidate the iterators being read.
  const auto one = audio;
  audio.insert(audio.end(), one.begin(), one.end());
  const auto path = dir.file("two.wav");
  ASSERT_TRUE(rx::write_wav(path, 12000, std::span<const float>(audio)).has_value());

  const auto r = rxbench({"sstv", path, "card.ppm"}, dir.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Each pattern is looked for on its own, so their order is not checked. Only the last is tied to
  // the end of the text, which requires the file with the typed name to be the final thing
  // reported.
  for (const char* trace : {"\n +[0-9.]+s picture 1 start Robot 36 320x240\n",
                            "\n +[0-9.]+s picture 1 done, 240 lines\n",
                            "\n +[0-9.]+s picture 2 start Robot 36 320x240\n",
                            "\nwrote card.1.ppm \\(320x240\\)\n", "\nwrote card.ppm \\(320x240\\)\n$"}) {
    EXPECT_TRUE(std::regex_search(r.err, std::regex(trace))) << trace << "\n" << r.err;
  }
  const std::string header = "P6\n320 240\n255\n";
  for (const char* name : {"card.1.ppm", "card.ppm"}) {
    SCOPED_TRACE(name);
    const auto image = read_bytes(dir.file(name));
    // The header has 15 bytes and the picture 320 * 240 * 3 = 230400. The size has to be right
    // before mean_difference, which reads that many bytes after the header without checking.
    ASSERT_EQ(image.size(), header.size() + card.rgb.size());
    EXPECT_EQ(std::string(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    EXPECT_LT(mean_difference(image, header.size(), card), 35.0);
  }
}
