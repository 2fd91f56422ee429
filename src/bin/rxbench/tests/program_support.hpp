#pragma once
// What the tests of the rxbench program share: a scratch folder per test, the program run to its
// end (alone, or at the end of a shell pipeline), the committed fixtures, WAV files built byte by
// byte, pictures read back, what a hostile server says, and a port where nothing listens.
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/process.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace rxbench_tests {

// A fresh folder named after the running test, removed afterwards. A test may hold several.
class Folder {
 public:
  Folder() {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(test, '/', '_');  // parameterised tests are named "Name/0"
    path_ = std::filesystem::temp_directory_path() /
            ("rxbench-" + std::to_string(::getpid()) + "-" + test + "-" + std::to_string(count_++));
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  static inline std::atomic<int> count_ = 0;
  std::filesystem::path path_;
};

// The program run in `cwd` to its end, or killed after `timeout`; a picture folder set in the
// environment of the test run does not reach it.
inline corvid::testing::RunResult rxbench(const std::vector<std::string>& args, const std::string& cwd = {},
                                          std::chrono::seconds timeout = std::chrono::seconds(120)) {
  corvid::testing::RunOptions options;
  options.cwd = cwd;
  options.timeout = timeout;
  options.unset_env = {"RXBENCH_PICTURES"};
  return corvid::testing::run_process(RXBENCH_EXE, args, options);
}

// `command` through /bin/sh, with "rxbench" standing for the program under test.
inline corvid::testing::RunResult run_shell(const std::string& command, const std::string& cwd = {}) {
  corvid::testing::RunOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(120);
  options.env = {{"RXBENCH", RXBENCH_EXE}};
  return corvid::testing::run_process("/bin/sh", {"-c", command}, options);
}

inline std::string fixture_path(const std::string& name) { return std::string(CORVID_FIXTURES_DIR) + "/" + name; }

inline corvid::rxbench::WavAudio fixture(const std::string& name) {
  auto bytes = corvid::rxbench::read_file(fixture_path(name));
  return corvid::rxbench::read_wav(bytes.value()).value();
}

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// One RIFF chunk; `declared` overrides the size field (to describe a truncated chunk).
inline Bytes chunk(const std::string& id, const Bytes& body, std::optional<uint32_t> declared = {}) {
  Bytes b(id.begin(), id.end());
  put32(b, declared.value_or(static_cast<uint32_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  if (!declared && body.size() % 2 == 1) {
    b.push_back(0);  // pad byte
  }
  return b;
}

inline Bytes fmt_body(uint32_t rate, uint16_t channels = 1, uint16_t tag = 1, uint16_t bits = 16) {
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
inline Bytes extensible_fmt_body(uint32_t rate, uint16_t sub_format, uint16_t bits) {
  Bytes b = fmt_body(rate, 1, 0xFFFE, bits);
  put16(b, 22);    // extension size
  put16(b, bits);  // valid bits
  put32(b, 4);     // channel mask: front centre
  put16(b, sub_format);
  const Bytes guid_tail{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), guid_tail.begin(), guid_tail.end());
  return b;
}

inline Bytes pcm(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples) {
    put16(b, static_cast<uint16_t>(s));
  }
  return b;
}

inline Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body;
  for (const auto& c : chunks) {
    body.insert(body.end(), c.begin(), c.end());
  }
  Bytes b{'R', 'I', 'F', 'F'};
  put32(b, static_cast<uint32_t>(body.size() + 4));
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  ASSERT_TRUE(corvid::rxbench::write_file(path, bytes).has_value()) << path;
}

inline Bytes read_bytes(const std::string& path) {
  auto bytes = corvid::rxbench::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or(Bytes{});
}

// A mono 16-bit WAV image of `samples` at `rate`.
inline Bytes wav_bytes(uint32_t rate, const std::vector<int16_t>& samples) {
  return corvid::rxbench::wav_image(rate, pcm(samples)).value();
}

// The header of a WAV file as the file holds it now: rate, RIFF size, data size.
struct WavHeader {
  uint32_t rate, riff_size, data_size;
  bool operator==(const WavHeader&) const = default;
};
inline WavHeader header_of(const Bytes& file) {
  const auto le32 = [&](std::size_t at) {
    return static_cast<uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
  };
  return {le32(24), le32(4), le32(40)};
}

// The mean absolute difference per colour value between a picture file's pixels (after its
// header) and the picture sent.
inline double mean_difference(const Bytes& file, std::size_t header, const corvid::testing::RgbImage& sent) {
  double difference = 0.0;
  for (std::size_t i = 0; i < sent.rgb.size(); ++i) {
    difference += std::abs(int(file[header + i]) - int(sent.rgb[i]));
  }
  return difference / double(sent.rgb.size());
}

// Decode lines without their time column: a live session counts seconds of the session, a file
// command seconds of the file.
inline std::string without_time(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out += line.substr(std::min<std::size_t>(8, line.size())) + "\n";
  return out;
}

struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  bool colour = false;
  Bytes pixels;  // grey, or red, green, blue per pixel, row by row
};

// A PNG file read back with libpng, in the file's own pixel format.
inline std::optional<Decoded> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  Decoded d;
  d.colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  image.format = d.colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  d.width = image.width;
  d.height = image.height;
  d.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr)) return std::nullopt;
  return d;
}

// The pixels of a P5 or P6 file (the header is "P?\n<w> <h>\n255\n").
inline std::optional<Decoded> read_netpbm(const std::string& path) {
  const auto bytes = corvid::rxbench::read_file(path);
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  unsigned w = 0, h = 0;
  char kind = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "P%c\n%u %u\n255\n%n", &kind, &w, &h, &used) != 3 || used == 0) return std::nullopt;
  Decoded d{w, h, kind == '6', Bytes(bytes->begin() + used, bytes->end())};
  return d;
}

// What a server may say to clear the screen and write a line that looks like a good result.
inline const std::string kForgery = "\x1b[2J\x1b[1;1H\rOK 0.01s name=\"forged\"\n\x07";
inline const std::string kForgeryShown = R"(\u{1b}[2J\u{1b}[1;1H\rOK 0.01s name="forged"\n\u{7})";

// A loopback port where nothing listens (any more).
inline uint16_t refused_port() {
  corvid::testing::KiwiSim gone;
  return gone.port();
}

}  // namespace rxbench_tests
