// "rxbench waterfall": a recording's spectrogram as a picture with a frequency scale.
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/owrx_sim.hpp"
#include "program_support.hpp"
#include "waterfall_picture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <numbers>
#include <string>
#include <vector>

namespace rx = corvid::rxbench;
using rxbench_tests::rxbench;
using rxbench_tests::Folder;

namespace {

// Half-open in time: tone(1000.0, 6.0, 12000) gives 72000 samples, 12 to a cycle. The phase comes
// from the sample index in double precision, so no rounding error builds up along the signal.
std::vector<float> tone(double hz, double seconds, uint32_t rate, float amplitude = 0.3f) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// The first of equal maxima wins, so a flat row gives column 0.
std::size_t brightest(const std::vector<uint8_t>& row) {
  return static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

}  // namespace

// A tone of 1000 Hz and then one of 2000 Hz show as lines at the columns of their frequencies, one
// after the other down the picture, below the scale.
TEST(Waterfall, ToneLinesLieAtTheirColumns) {
  Folder dir;
  // Both tones last equally long, so the change falls in the middle of the picture. Together they
  // are 144000 samples; at 12000 Hz the transform is 2048 long with a hop of 1024, which makes 140
  // transforms.
  std::vector<float> audio = tone(1000.0, 6.0, 12000);
  const auto second = tone(2000.0, 6.0, 12000);
  audio.insert(audio.end(), second.begin(), second.end());
  const auto wav = dir.file("tones.wav");
  ASSERT_TRUE(rx::write_wav(wav, 12000, std::span<const float>(audio)));
  const auto r = rxbench({"waterfall", wav, "tones.png", "500", "2500"}, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  // The leading newline makes the word start a line of its own after some earlier output.
  EXPECT_NE(r.err.find("\nwaterfall "), std::string::npos) << r.err;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, dir.file("tones.png").c_str()));
  // The format has to be set between the two read calls, and before PNG_IMAGE_SIZE, which derives
  // the buffer size from it. With one grey byte per pixel and a row stride of 0, rows lie packed
  // at a distance of `width` bytes.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  const std::size_t width = image.width;
  EXPECT_NE(r.err.find(fmt::format("wrote tones.png ({}x{})", width, image.height)), std::string::npos) << r.err;

  // Built from the same rate and range as the command line, and fed no samples: it serves only to
  // map columns to frequencies.
  rx::Spectrogram layout(12000, 500.0, 2500.0);
  ASSERT_EQ(width, layout.width());
  // The column whose centre is nearest to hz; on a tie the lower column stays, because the
  // comparison is strict.
  const auto column_of = [&](double hz) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < width; ++k) {
      if (std::abs(layout.column_hz(k) - hz) < std::abs(layout.column_hz(best) - hz)) best = k;
    }
    return best;
  };
  // The scale: ticks in the margin, nothing but black elsewhere in its bottom row.
  const std::size_t scale = rx::Spectrogram::kScaleRows;
  const auto scale_row = std::vector<uint8_t>(pixels.begin() + static_cast<std::ptrdiff_t>((scale - 1) * width),
                                              pixels.begin() + static_cast<std::ptrdiff_t>(scale * width));
  // With one bin of 5.86 Hz per column, 48 columns span about 281 Hz, so the tick step becomes 500
  // Hz and both tones fall on a tick.
  EXPECT_EQ(scale_row[column_of(1000.0)], 255);
  EXPECT_EQ(scale_row[column_of(2000.0)], 255);

  const std::size_t rows = image.height - scale;
  ASSERT_GT(rows, 100u);
  std::size_t first = 0;
  std::size_t second_rows = 0;
  // Rows away from the change (and the ramp-up of the first transform) show one line each.
  for (std::size_t y = 2; y + 2 < rows; ++y) {
    // Transforms overlap by half, so those around the change contain both tones and either may be
    // brighter. With 140 rows this skips rows 69, 70 and 71.
    if (y + 2 > rows / 2 && y < rows / 2 + 2) continue;
    const std::vector<uint8_t> row(pixels.begin() + static_cast<std::ptrdiff_t>((scale + y) * width),
                                   pixels.begin() + static_cast<std::ptrdiff_t>((scale + y + 1) * width));
    const std::size_t at = brightest(row);
    const auto want = column_of(y < rows / 2 ? 1000.0 : 2000.0);
    // The difference is taken as larger minus smaller because the columns are unsigned and would
    // wrap below zero. One column of tolerance covers a tone lying between two bins.
    EXPECT_LE(std::max(at, want) - std::min(at, want), 1u) << "row " << y;
    (y < rows / 2 ? first : second_rows) += 1;
  }
  // These counts keep the test from passing when the loop has checked hardly any rows.
  EXPECT_GT(first, 40u);
  EXPECT_GT(second_rows, 40u);
}

// At 8000 Hz the band ends at 4000 Hz. The cases are a range whose low end is above its high end,
// one that ends 1 Hz too high and one that starts below zero; all get the same message.
TEST(Waterfall, RefusesARangeOutsideTheBand) {
  Folder dir;
  const auto wav = dir.file("short.wav");
  ASSERT_TRUE(rx::write_file(wav, rxbench_tests::wav_bytes(8000, std::vector<int16_t>(800))));
  for (const auto& [low, high] : {std::pair{"3000", "1000"}, std::pair{"0", "4001"}, std::pair{"-5", "100"}}) {
    SCOPED_TRACE(fmt::format("{}..{}", low, high));
    const auto r = rxbench({"waterfall", wav, "w.png", low, high}, dir.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nwaterfall: the range must lie within 0 to 4000 Hz"), std::string::npos) << r.err;
  }
}

namespace {

// `grey` holds width * height bytes, row by row from the top.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> grey;
};

// Gives nullopt when either the header or the pixels cannot be read. libpng releases its own state
// after a failure as well as after a finished read, so no path here has to free the image.
std::optional<Picture> read_grey_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  Picture p{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.grey.data(), 0, nullptr)) return std::nullopt;
  return p;
}

}  // namespace

// The listening forms and owrx write the receiver's own waterfall lines to the picture named by a
// "waterfall=" word, wherever it stands: one row per line, the lines' bytes as grey levels.
TEST(Waterfall, ListeningSessionsWriteTheReceiversLines) {
  // At 20 ms between lines a session of 2 seconds has time for about 100, well above the 10 rows
  // demanded below even if the start is slow.
  corvid::testing::KiwiSimOptions kiwi;
  kiwi.wf_interval = std::chrono::milliseconds(20);
  corvid::testing::KiwiSim kiwi_sim(kiwi);
  corvid::testing::OwrxSimOptions owrx;
  owrx.wf_interval = std::chrono::milliseconds(20);
  corvid::testing::OwrxSim owrx_sim(owrx);
  const std::string kiwi_port = std::to_string(kiwi_sim.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool kiwi;
  };
  // The word stands last in two cases and between positional arguments in the other, where the
  // arguments after it must still be read in their usual order.
  const std::vector<Case> cases{
      {"listening form", {"127.0.0.1", kiwi_port, "14074", "2", "waterfall=wf.png"}, true},
      {"record", {"record", "127.0.0.1", kiwi_port, "14074", "usb", "waterfall=wf.png", "200", "3000", "2", "r.wav"}, true},
      {"owrx", {"owrx", fmt::format("http://127.0.0.1:{}/", owrx_sim.port()), "145500", "nbfm", "2", "waterfall=wf.png"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    const auto r = rxbench(c.args, dir.str());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto picture = read_grey_png(dir.file("wf.png"));
    // This has to be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(picture.has_value()) << r.err;
    EXPECT_NE(r.err.find(fmt::format("wrote wf.png ({}x{})", picture->width, picture->height)), std::string::npos)
        << r.err;
    EXPECT_EQ(picture->width, 1024u);
    EXPECT_GE(picture->height, 10u);
    // A file of this name would mean that the word had been taken for an ordinary output name.
    EXPECT_FALSE(std::filesystem::exists(dir.file("waterfall=wf.png")));
    if (c.kiwi) {
      // The simulator's lines: a floor of 141..149 with a carrier of 210 at bin 576.
      for (uint32_t y = 0; y < picture->height; ++y) {
        // Rows can be compared with the simulator's levels directly: about 100 lines stay far
        // below the 4000 rows at which WaterfallLines starts to merge, and each line keeps its own
        // row.
        const auto row = std::vector<uint8_t>(picture->grey.begin() + y * picture->width,
                                              picture->grey.begin() + (y + 1) * picture->width);
        EXPECT_EQ(row[576], 210) << "row " << y;
        EXPECT_GE(*std::min_element(row.begin(), row.end()), 141) << "row " << y;
      }
    }
  }
  // A picture that cannot be written is refused before connecting.
  Folder dir;
  // The folder "missing" does not exist, so the picture cannot be created. Comparing the whole of
  // stderr, not a part of it, also shows that no session output came before the refusal.
  const auto r = rxbench({"127.0.0.1", kiwi_port, "14074", "2", "waterfall=" + dir.file("missing/wf.png")}, dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write png: No such file or directory (" + dir.file("missing/wf.png") + ")\n");
}
