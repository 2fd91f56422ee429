// Picture files: PNG written by the file commands and the listening sessions holds the pixels of
// the PPM/PGM files, and the pictures of a session never replace a file or follow a link.
#include "corvid/receiver/base64.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/util/json.hpp"
#include "live_pictures.hpp"
#include "program_support.hpp"
#include "waterfall_picture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rx = corvid::rxbench;
namespace fs = std::filesystem;
using rxbench_tests::Folder;
using rxbench_tests::read_png;
using Bytes = std::vector<uint8_t>;

namespace {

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

// However long the input, the picture stays within twice its row limit: rows merge in pairs and
// cover twice the time.
TEST(Waterfall, LongInputsMergeRows) {
  rx::Spectrogram s(8000, 0.0, 4000.0);
  const double first_step = s.seconds_per_row();
  const std::vector<float> hour(8000 * 60, 0.01f);
  for (int minute = 0; minute < 60; ++minute) s.push(hour);
  const auto picture = s.picture();
  EXPECT_LT(picture.size(), 2 * rx::Spectrogram::kMaxRows + rx::Spectrogram::kScaleRows);
  EXPECT_GE(picture.size(), rx::Spectrogram::kMaxRows);
  EXPECT_GT(s.seconds_per_row(), first_step);
  EXPECT_NEAR(static_cast<double>(picture.size() - rx::Spectrogram::kScaleRows) * s.seconds_per_row(), 3600.0, 2 * s.seconds_per_row());
}
