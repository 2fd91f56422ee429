// The files of the program, read and written in process: WAV in and out, PGM, the system's reasons
// for a failed write, the pictures of a live session and the start time in a file's name.
#include "corvid/receiver/base64.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/util/json.hpp"

#include <gtest/gtest.h>

#include "live_pictures.hpp"
#include "program_support.hpp"
#include "slot_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rx = corvid::rxbench;
using rxbench_tests::Bytes;
using rxbench_tests::Folder;
using rxbench_tests::WavHeader;
using rxbench_tests::chunk;
using rxbench_tests::concat;
using rxbench_tests::fmt_body;
using rxbench_tests::header_of;
using rxbench_tests::pcm;
using rxbench_tests::read_bytes;
using rxbench_tests::riff;
using rxbench_tests::write_bytes;

std::vector<float> scaled(const std::vector<int16_t>& samples) {
  std::vector<float> out;
  for (int16_t s : samples) {
    out.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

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
  Folder dir;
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
  EXPECT_LT(audio->samples[2], 1.0f);
}

TEST(ReadWav, ShortFmtChunkIsMalformed) {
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
  Folder dir;
  const auto path = dir.file("out.wav");
  ASSERT_TRUE(rx::write_wav(path, 12000, std::span<const uint8_t>{}).has_value());
  const Bytes expected = concat(concat(Bytes{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E'},
                                       chunk("fmt ", fmt_body(12000))),
                                Bytes{'d', 'a', 't', 'a', 0, 0, 0, 0});
  EXPECT_EQ(read_bytes(path), expected);
}

TEST(WriteWav, RoundTripsAndReplaces) {
  Folder dir;
  const auto path = dir.file("out.wav");
  std::vector<int16_t> long_capture(5000, 1234);
  ASSERT_TRUE(rx::write_wav(path, 8000, long_capture).has_value());
  const std::vector<int16_t> capture{0, -1, 32767, -32768, 12};
  ASSERT_TRUE(rx::write_wav(path, 12000, capture).has_value());
  const Bytes file = read_bytes(path);
  ASSERT_EQ(file.size(), 44u + 10u);  // the longer file is gone, not overwritten in place
  EXPECT_EQ(file[4] | file[5] << 8, 46);
  EXPECT_EQ(file[40] | file[41] << 8, 10);
  const auto audio = rx::read_wav(file);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->rate, 12000u);
  EXPECT_EQ(audio->samples, scaled(capture));
}

// A recording is read back after every step without finishing it: a program killed at any point
// leaves a valid file of what it had received.
TEST(WavWriter, ValidAfterEveryAppendUpToItsLimit) {
  Folder dir;
  const auto path = dir.file("rec.wav");
  write_bytes(path, Bytes(1000, 0x55));  // an older, longer file is emptied at once
  auto wav = rx::WavWriter::create(path, 12000, 10);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(read_bytes(path).size(), 44u);
  EXPECT_EQ(header_of(read_bytes(path)), (WavHeader{12000, 36, 0}));

  struct Step {
    Bytes bytes;
    uint32_t rate;
    rx::WavWriter::Appended outcome;
    std::vector<int16_t> file_samples;
  };
  using A = rx::WavWriter::Appended;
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
  EXPECT_EQ(read_bytes(path).size(), 54u);
  // The real limit leaves room for the RIFF size field: 36 + data must fit in 32 bits.
  EXPECT_LE(rx::kWavMaxDataBytes + 36, 0xFFFFFFFFull);
  EXPECT_EQ(rx::kWavMaxDataBytes % 2, 0u);
}

TEST(WritePgm, ThreeByTwo) {
  Folder dir;
  const auto path = dir.file("pic.pgm");
  ::testing::internal::CaptureStderr();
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
  Folder dir;
  const auto path = dir.file("ragged.pgm");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(rx::write_pgm(path, 4, {{9}, {}, {7, 7}}).has_value());
  ::testing::internal::GetCapturedStderr();
  const std::string header = "P5\n4 3\n255\n";
  Bytes expected(header.begin(), header.end());
  expected.insert(expected.end(), {9, 7, 7});
  EXPECT_EQ(read_bytes(path), expected);
}

TEST(Files, SystemReasons) {
  Folder dir;
  const auto missing_dir = dir.file("nope/out");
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
  EXPECT_NE(rx::fail("write pgm", written.error()), 0);
  // No "wrote" line for a failed write; the command layer names what it was writing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "write pgm: Is a directory\n");
}

TEST(LivePictures, NumbersPicturesAndWritesEachOnce) {
  Folder dir;
  rx::LivePictures pictures(dir.path().string());
  const auto line = [](const char* mode, uint32_t width, uint32_t y, std::vector<uint8_t> rgb) {
    return corvid::util::Json{{"kind", "line"}, {"mode", mode}, {"width", width}, {"height", 3},
                              {"y", y}, {"rgb", corvid::receiver::b64(rgb)}};
  };
  ::testing::internal::CaptureStderr();
  pictures.on_event({{"kind", "start"}, {"mode", "FAX"}, {"width", 2}, {"height", 3}}, "   1.0s");
  pictures.on_event(line("FAX", 2, 0, {10, 10, 10, 20, 20, 20}), "   1.5s");
  pictures.on_event(line("FAX", 2, 2, {30, 30, 30, 40, 40, 40}), "   1.6s");  // row 1 lost
  pictures.on_event(line("FAX", 2, 3, {1, 1, 1, 1, 1, 1}), "   1.7s");        // below the picture
  // The next picture starts before this one was done: this one is written now.
  pictures.on_event({{"kind", "start"}, {"mode", "Robot 36"}, {"width", 1}, {"height", 3}}, "   2.0s");
  pictures.on_event(line("Robot 36", 1, 0, {1, 2, 3}), "   2.1s");
  pictures.on_event({{"kind", "done"}, {"mode", "Robot 36"}, {"lines", 1}}, "   2.2s");
  EXPECT_FALSE(pictures.finish().has_value());  // nothing left to write
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "   1.0s picture 1 start\n"
                 "wrote " + dir.file("fax.1.pgm") + " (2x3)\n"
                 "   2.0s picture 2 start\n"
                 "   2.2s picture 2 done, 1 lines\n"
                 "wrote " + dir.file("sstv.2.ppm") + " (1x1)\n");
  const std::string pgm = "P5\n2 3\n255\n";
  Bytes grey(pgm.begin(), pgm.end());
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
  const auto failure = nowhere.finish();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->context, "write ppm");
  EXPECT_EQ(failure->reason, "No such file or directory (" + dir.file("missing-folder/sstv.1.ppm") + ")");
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
    EXPECT_EQ(rx::file_start_seconds(name), seconds);
  }
}
