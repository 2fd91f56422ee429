// Picture files: PNG written by the file commands and the listening sessions holds the pixels of
// the PPM/PGM files, and the pictures of a session never replace a file or follow a link.
#include "corvid/receiver/base64.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/util/json.hpp"
#include "live_pictures.hpp"
#include "program_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rx = corvid::rxbench;
namespace fs = std::filesystem;
using rxbench_tests::rxbench;
using rxbench_tests::Folder;
using Bytes = std::vector<uint8_t>;

namespace {

struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  bool colour = false;
  Bytes pixels;  // grey, or red, green, blue per pixel, row by row
};

// A PNG file read back with libpng, in the file's own pixel format.
std::optional<Decoded> read_png(const std::string& path) {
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
std::optional<Decoded> read_netpbm(const std::string& path) {
  const auto bytes = rx::read_file(path);
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  unsigned w = 0, h = 0;
  char kind = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "P%c\n%u %u\n255\n%n", &kind, &w, &h, &used) != 3 || used == 0) return std::nullopt;
  Decoded d{w, h, kind == '6', Bytes(bytes->begin() + used, bytes->end())};
  return d;
}

Bytes file_bytes(const std::string& path) { return rx::read_file(path).value_or(Bytes{}); }

}  // namespace

TEST(Png, HoldsThePixelsOfThePicture) {
  Folder dir;
  const rx::GreyRows grey{{0, 128, 255}, {1, 2}};  // a short row is filled with black
  ASSERT_TRUE(rx::write_png(dir.file("g.png"), 3, grey, rx::Pixels::Grey));
  const auto g = read_png(dir.file("g.png"));
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->colour);
  EXPECT_EQ(g->width, 3u);
  EXPECT_EQ(g->height, 2u);
  EXPECT_EQ(g->pixels, (Bytes{0, 128, 255, 1, 2, 0}));

  const rx::RgbRows rgb{{255, 0, 0, 0, 255, 0}, {0, 0, 255, 9, 9, 9, 7, 7, 7}};  // a long row is cut
  ASSERT_TRUE(rx::write_png(dir.file("c.png"), 2, rgb, rx::Pixels::Rgb));
  const auto c = read_png(dir.file("c.png"));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->colour);
  EXPECT_EQ(c->pixels, (Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}));

  // PNG holds no empty picture; the reason comes back instead of a broken file.
  EXPECT_FALSE(rx::write_png(dir.file("e.png"), 0, grey, rx::Pixels::Grey).has_value());
  EXPECT_FALSE(rx::write_png(dir.file("e.png"), 3, {}, rx::Pixels::Grey).has_value());
  EXPECT_FALSE(fs::exists(dir.file("e.png")));
}

// "sstv" and "fax" write PNG for an output name ending in .png, numbered as the Netpbm files are,
// with the same pixels.
TEST(Png, FileCommandsWriteTheSamePixelsAsNetpbm) {
  Folder dir;
  corvid::testing::FaxTxOptions fax;
  fax.phasing_s = 4.0;
  fax.black_after_s = 1.0;
  const auto chart = corvid::testing::fax_transmit(corvid::testing::fax_test_chart(12), 12000.0, fax);
  const auto card = corvid::testing::sstv_transmit("Robot 36", corvid::testing::sstv_test_card(320, 240), 12000);
  struct Case {
    const char* command;
    std::vector<float> one;
    const char* netpbm;
  };
  const std::vector<Case> cases{{"fax", chart, "pgm"}, {"sstv", card, "ppm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<float> two = c.one;
    two.insert(two.end(), c.one.begin(), c.one.end());
    const auto wav = dir.file(fmt::format("{}.wav", c.command));
    ASSERT_TRUE(rx::write_wav(wav, 12000, std::span<const float>(two)));
    const auto as_netpbm = rxbench({c.command, wav, fmt::format("{}.{}", c.command, c.netpbm)}, dir.str());
    ASSERT_EQ(as_netpbm.status, 0) << as_netpbm.err;
    const auto as_png = rxbench({c.command, wav, fmt::format("{}.png", c.command)}, dir.str());
    ASSERT_EQ(as_png.status, 0) << as_png.err;
    EXPECT_NE(as_png.err.find(fmt::format("\nwrote {}.1.png (", c.command)), std::string::npos) << as_png.err;
    for (const auto& [netpbm, png] :
         {std::pair{fmt::format("{}.1.{}", c.command, c.netpbm), fmt::format("{}.1.png", c.command)},
          std::pair{fmt::format("{}.{}", c.command, c.netpbm), fmt::format("{}.png", c.command)}}) {
      SCOPED_TRACE(png);
      const auto want = read_netpbm(dir.file(netpbm));
      const auto got = read_png(dir.file(png));
      ASSERT_TRUE(want.has_value());
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->colour, want->colour);
      EXPECT_EQ(got->width, want->width);
      EXPECT_EQ(got->height, want->height);
      EXPECT_TRUE(got->pixels == want->pixels);
    }
  }
}

namespace {

corvid::util::Json start(const char* mode, uint32_t width, uint32_t height) {
  return {{"kind", "start"}, {"mode", mode}, {"width", width}, {"height", height}};
}

corvid::util::Json line(const char* mode, uint32_t width, uint32_t y, const Bytes& rgb) {
  return {{"kind", "line"}, {"mode", mode}, {"width", width}, {"height", 2}, {"y", y},
          {"rgb", corvid::receiver::b64(rgb)}};
}

corvid::util::Json done(const char* mode) { return {{"kind", "done"}, {"mode", mode}, {"lines", 1}}; }

}  // namespace

// A name already taken in the folder, by an earlier picture or by a symbolic link planted there,
// is left as it is: the picture takes the next free number.
TEST(LivePictureFiles, AreCreatedNewUnderTheNextFreeNumber) {
  Folder dir;
  Folder elsewhere;
  const Bytes precious{'k', 'e', 'e', 'p'};
  ASSERT_TRUE(rx::write_file(elsewhere.file("precious"), precious));
  fs::create_symlink(elsewhere.file("precious"), dir.file("sstv.1.ppm"));
  fs::create_symlink(elsewhere.file("absent"), dir.file("sstv.2.ppm"));  // dangling: would be created
  ASSERT_TRUE(rx::write_file(dir.file("sstv.4.ppm"), precious));

  rx::LivePictures pictures(dir.str());
  ::testing::internal::CaptureStderr();
  for (int k = 0; k < 2; ++k) {
    pictures.on_event(start("Martin 1", 1, 2), "   1.0s");
    pictures.on_event(line("Martin 1", 1, 0, {1, 2, 3}), "   1.1s");
    pictures.on_event(done("Martin 1"), "   1.2s");
  }
  EXPECT_FALSE(pictures.finish().has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("wrote " + dir.file("sstv.3.ppm") + " (1x1)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("wrote " + dir.file("sstv.5.ppm") + " (1x1)\n"), std::string::npos) << err;
  EXPECT_EQ(file_bytes(elsewhere.file("precious")), precious);
  EXPECT_FALSE(fs::exists(elsewhere.file("absent")));
  EXPECT_EQ(file_bytes(dir.file("sstv.4.ppm")), precious);
  EXPECT_TRUE(fs::is_symlink(dir.file("sstv.1.ppm")));
  EXPECT_TRUE(fs::is_symlink(dir.file("sstv.2.ppm")));
}

TEST(LivePictureFiles, PngWhenAskedFor) {
  Folder dir;
  rx::LivePictures pictures(dir.str(), true);
  ::testing::internal::CaptureStderr();
  pictures.on_event(start("FAX", 2, 2), "   1.0s");
  pictures.on_event(line("FAX", 2, 0, {10, 10, 10, 20, 20, 20}), "   1.1s");
  pictures.on_event(line("FAX", 2, 1, {30, 30, 30, 40, 40, 40}), "   1.2s");
  pictures.on_event(start("Martin 1", 1, 2), "   2.0s");
  pictures.on_event(line("Martin 1", 1, 0, {1, 2, 3}), "   2.1s");
  EXPECT_FALSE(pictures.finish().has_value());
  ::testing::internal::GetCapturedStderr();
  const auto fax = read_png(dir.file("fax.1.png"));
  ASSERT_TRUE(fax.has_value());
  EXPECT_FALSE(fax->colour);
  EXPECT_EQ(fax->pixels, (Bytes{10, 20, 30, 40}));
  const auto sstv = read_png(dir.file("sstv.2.png"));
  ASSERT_TRUE(sstv.has_value());
  EXPECT_TRUE(sstv->colour);
  EXPECT_EQ(sstv->pixels, (Bytes{1, 2, 3}));
}
