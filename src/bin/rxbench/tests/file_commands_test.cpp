// The file commands run as the program: required arguments, file errors, WAV formats, the
// decoders' rates, and what each decoder prints or writes for a file.
#include "corvid/ft8/ft8.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/process.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/wspr.hpp"
#include "corvid/wspr/wspr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "program_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace rx = corvid::rxbench;
namespace fs = std::filesystem;
using rxbench_tests::Bytes;
using rxbench_tests::Folder;
using rxbench_tests::chunk;
using rxbench_tests::concat;
using rxbench_tests::extensible_fmt_body;
using rxbench_tests::fixture;
using rxbench_tests::fixture_path;
using rxbench_tests::fmt_body;
using rxbench_tests::mean_difference;
using rxbench_tests::pcm;
using rxbench_tests::read_bytes;
using rxbench_tests::read_netpbm;
using rxbench_tests::read_png;
using rxbench_tests::riff;
using rxbench_tests::rxbench;
using rxbench_tests::write_bytes;

// ---------------------------------------------------------------------------------------------
// The real program

namespace {

// The newline is kept in the result. Text without one gives an empty string, because npos + 1
// wraps to 0.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

}  // namespace

TEST(Program, MissingRequiredArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* names;
  };
  // The message names the first argument that is absent: "decode" alone lacks its decoder, while
  // "decode cw" has that and lacks the WAV file.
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
  Folder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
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
  Folder dir;
  const auto r = rxbench({"FAX", "8073", "14074", "0"}, dir.path().string());
  EXPECT_FALSE(r.timed_out);
  // Only messages of the fax command are ruled out. The exit status is left open, since it depends
  // on whether a host of that name answers.
  EXPECT_EQ(r.err.find("missing argument"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wav:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("rxbench fax"), std::string::npos) << r.err;
}

TEST(Program, FileCommandsPrintThePreamble) {
  Folder dir;
  const auto path = dir.file("half-second.wav");
  // 6000 zero samples at 12000 Hz are the half second that each expected line spells out.
  write_bytes(path, riff({chunk("fmt ", fmt_body(12000)), chunk("data", pcm(std::vector<int16_t>(6000)))}));
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // Only msk144 adds its audio frequency to the line. An empty argument there means the default of
  // 1500, the same as leaving it out.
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
    // Just the first line is compared, because the decoders add lines of their own after it.
    EXPECT_EQ(first_line(r.err), c.line) << r.err;
  }
}

TEST(Program, FileErrors) {
  Folder dir;
  const auto short_fmt = dir.file("short-fmt.wav");
  // The four bytes hold the format tag and the channel count and end before the sample rate, so
  // the chunk is too short to describe any samples.
  write_bytes(short_fmt, riff({chunk("fmt ", {1, 0, 1, 0}), chunk("data", pcm({1, 2}))}));
  // A rate the FT8/FT4 decoder cannot work at.
  const auto slow = dir.file("7hz.wav");
  // This file is well formed, so the WAV reader accepts it and the refusal comes from the decoder.
  // That is why its message starts with "ft8:" or "ft4:" instead of "wav:".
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
    // No preamble may appear, not even for the 7 Hz file that was read without error: ft8 and ft4
    // check the rate before they print it. The commands in DecodersRefuseRatesTheyCannotWorkAt
    // print the preamble first.
    EXPECT_EQ(r.err.find("samples at"), std::string::npos) << r.err;
  }
}

// What a decoding command makes of each kind of WAV file: 16-bit PCM is read (channels
// interleaved, a cut data chunk up to the end, a zero rate as it stands); any other sample format
// is refused by name instead of being decoded as if it were 16-bit, which gives garbage.
TEST(Program, WavFormats) {
  Folder dir;
  const std::string fixtures = std::string(CORVID_FIXTURES_DIR) + "/";
  const Bytes three = pcm({100, -100, 100});
  struct Case {
    const char* name;
    std::string path;  // a committed recording, or written from `file`
    Bytes file;
    int status;
    std::string err_start;
  };
  // A third argument to chunk() is the size written in the chunk header: "truncated data" claims
  // 4000 bytes where the three samples fill 6. In the stereo row four values make two samples per
  // channel, hence "2 samples".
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
    // Rows without a path of their own share in.wav, and each one overwrites the file of the row
    // before, so the file has to be written right before the run.
    if (path.empty()) {
      path = dir.file("in.wav");
      write_bytes(path, c.file);
    }
    const auto r = rxbench({"aprs", path});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    if (c.status != 0) {
      // A refusal names the file in parentheses at the end of a line. This also holds for rows
      // whose err_start stops before the path.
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
  Folder dir;
  // The lowest rate differs by decoder, 4800 Hz for APRS and 6000 Hz for the others, while the
  // upper limit of 192000 Hz in the expected message is common to all four.
  struct Command {
    const char* word;
    const char* decoder;
    uint32_t lowest;
  };
  const std::vector<Command> commands{
      {"msk144", "MSK144", 6000}, {"aprs", "APRS", 4800}, {"fax", "Weather-fax", 6000}, {"sstv", "SSTV", 6000}};
  const std::vector<int16_t> samples(2048, 1000);
  struct File {
    std::string name;
    Bytes bytes;
    uint32_t rate;
  };
  // A file without a "fmt " chunk is read with a rate of 0, so it has to behave like the file that
  // states a rate of 0.
  std::vector<File> files{{"no-fmt.wav", riff({chunk("data", pcm(samples))}), 0}};
  // 0 and 100 lie below the lowest rate of every command here, and 1000000 and 2^32 - 1 lie above
  // 192000, so each pair of file and command must be refused.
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
      // The preamble has to come first and the refusal last, which shows that the file was read
      // and its rate reported before the decoder turned it down.
      EXPECT_TRUE(r.err.starts_with(fmt::format("2048 samples at {} Hz", file.rate))) << r.err;
      EXPECT_TRUE(r.err.ends_with(fmt::format("\nwav: {} decoding needs a sample rate from {} to 192000 Hz, not {} Hz ({})\n",
                                              c.decoder, c.lowest, file.rate, path)))
          << r.err;
    }
  }
  // The five entries are the WAV files written above: one without "fmt " and four with a rate. A
  // picture from fax or sstv would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);  // no picture written
}

namespace {

// A WAV file of weather-fax pictures (each: start tone, phasing, `rows` chart rows, stop tone).
void write_fax_wav(const std::string& path, int pictures, uint32_t rows) {
  // This helper returns void because ASSERT_TRUE leaves the function with a plain return. A failed
  // write ends only the helper; the calling test is marked as failed but goes on.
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
  // Clamping comes before the conversion, as noise can push a sample past full scale and the value
  // would no longer fit 16 bits. For example 1.3 becomes 0.99 * 32767, rounded to 32439.
  for (float x : audio) pcm16.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 0.99f) * 32767.0f)));
  ASSERT_TRUE(rx::write_wav(path, 12000, pcm16));
}

// Rows and width of a P5 file.
std::pair<uint64_t, uint64_t> pgm_size(const std::string& path) {
  const auto bytes = rx::read_file(path);
  // An unreadable file and a foreign header both give 0 by 0, so the caller's check of the width
  // fails with a clear value and nothing has to be unwrapped there.
  if (!bytes) return {0, 0};
  // The copy into a string gives sscanf the terminating zero it needs; the bytes of the file do
  // not bring one.
  const std::string text(bytes->begin(), bytes->end());
  unsigned w = 0, h = 0;
  if (std::sscanf(text.c_str(), "P5\n%u %u\n255\n", &w, &h) != 2) return {0, 0};
  return {w, h};
}

}  // namespace

TEST(Program, FaxWritesEachPictureAndNumbersTheEarlierOnes) {
  Folder dir;
  const auto two = dir.file("two.wav");
  write_fax_wav(two, 2, 20);
  const auto r = rxbench({"fax", two, "x.pgm.pgm"}, dir.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Stem "x": the first picture is written when the second starts, the last one under the name
  // as typed.
  EXPECT_NE(r.err.find("s picture 1 start\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("s picture 2 start\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wrote x.1.pgm (1810x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wrote x.pgm.pgm (1810x"), std::string::npos) << r.err;
  // The last picture takes the typed name and no number, so a second numbered file must not exist
  // next to it.
  EXPECT_FALSE(fs::exists(dir.path() / "x.2.pgm"));
  const auto first = pgm_size(dir.file("x.1.pgm"));
  const auto last = pgm_size(dir.file("x.pgm.pgm"));
  EXPECT_EQ(first.first, 1810u);
  // The transmission also carries phasing and black time around the 20 chart rows, so the height
  // is bounded from below and not fixed.
  EXPECT_GT(first.second, 20u);
  EXPECT_EQ(last.first, 1810u);
  // Every "done" line names the picture and its rows; the last line counts the pending rows.
  std::size_t done = 0;
  // Counts the matches by searching again from one character past the last hit until nothing is
  // found.
  for (std::size_t at = r.err.find(" done, "); at != std::string::npos; at = r.err.find(" done, ", at + 1)) ++done;
  EXPECT_EQ(done, 2u);
  // The count is that of the last picture alone, not the sum of both. The newline in front keeps
  // "20 lines" from matching the end of "120 lines".
  EXPECT_NE(r.err.find(fmt::format("\n{} lines received\n", last.second)), std::string::npos) << r.err;

  // One picture and no name: only fax.pgm.
  Folder single;
  const auto one = single.file("one.wav");
  write_fax_wav(one, 1, 10);
  const auto r1 = rxbench({"fax", one}, single.path().string());
  EXPECT_EQ(r1.status, 0) << r1.err;
  EXPECT_NE(r1.err.find("wrote fax.pgm (1810x"), std::string::npos) << r1.err;
  // With a single picture there is no earlier one to number, whether counting starts at 0 or at 1.
  EXPECT_FALSE(fs::exists(single.path() / "fax.1.pgm"));
  EXPECT_FALSE(fs::exists(single.path() / "fax.0.pgm"));
}

TEST(Program, FaxWithNothingToDecodeWritesNoFile) {
  Folder dir;
  const auto path = dir.file("quiet.wav");
  write_bytes(path, riff({chunk("fmt ", fmt_body(12000)), chunk("data", pcm(std::vector<int16_t>(24000)))}));
  const auto r = rxbench({"fax", path, "out.pgm"}, dir.path().string());
  EXPECT_EQ(r.status, 0);
  // All of stderr is compared, so a "picture start" or "wrote" line for two seconds of silence
  // would fail here.
  EXPECT_EQ(r.err, "24000 samples at 12000 Hz (2.0 s)\n0 lines received\n");
  EXPECT_FALSE(fs::exists(dir.path() / "out.pgm"));
}

TEST(Program, FaxUnwritableOutput) {
  Folder dir;
  const auto path = dir.file("one.wav");
  write_fax_wav(path, 1, 4);
  // The folder in the output name does not exist, and the program must report that instead of
  // creating it. The recording itself is good, so the failure comes from writing the picture.
  const auto r = rxbench({"fax", path, dir.file("missing-folder/out.pgm")}, dir.path().string());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("write pgm: No such file or directory"), std::string::npos) << r.err;
}

// ---- decode ----------------------------------------------------------------------------------

namespace {

corvid::testing::RunResult rxbench_env(const std::vector<std::string>& args,
                                       std::vector<std::pair<std::string, std::string>> env) {
  // The child's environment is pinned down so that variables set in the shell running the tests
  // cannot change a result. CW_DEBUG is removed for every run, and CHUNK is removed unless the
  // test sets it.
  corvid::testing::RunOptions options;
  options.env = std::move(env);
  options.unset_env = {"CW_DEBUG"};
  // CHUNK goes on the removal list only when env does not hold it; otherwise the same name would
  // be both set and unset.
  if (std::none_of(options.env.begin(), options.env.end(), [](auto& e) { return e.first == "CHUNK"; })) {
    options.unset_env.push_back("CHUNK");
  }
  options.timeout = std::chrono::seconds(60);
  return corvid::testing::run_process(RXBENCH_EXE, args, options);
}

std::string digi_fixture(const std::string& name) { return fixture_path("digi/" + name); }

void write_samples(const std::string& path, uint32_t rate, const std::vector<float>& samples) {
  std::vector<int16_t> pcm16;
  for (float x : samples) {
    // The clamp keeps the product within -32767 to 32767, so the conversion to 16 bits cannot
    // overflow.
    pcm16.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));
  }
  ASSERT_TRUE(rx::write_wav(path, rate, std::span<const int16_t>(pcm16)));
}

}  // namespace

TEST(Decode, RttyFromAnotherGenerator) {
  // minimodem: mark 2125 Hz, space 1955 Hz, 8000 samples/s.
  const auto r = rxbench_env({"decode", "rtty", digi_fixture("rtty_minimodem_8k.wav")}, {{"CHUNK", "0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CQ DE DL1ABC DL1ABC K\nUR RST 599 5NN? 73 (QRU)\n"), std::string::npos) << r.out;
  float mark = 0, space = 0;
  const auto at = r.err.find("\ntones (");
  // Has to stop the test on failure, since the position is used as an offset into the text on the
  // next line.
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(std::sscanf(r.err.c_str() + at, "\ntones (%f, %f)\n", &mark, &space), 2) << r.err;
  EXPECT_NEAR(mark, 2125.0f, 10.0f);
  // The pair as a whole may lie up to 10 Hz off, but its spacing must be exactly 2125 - 1955 = 170
  // Hz.
  EXPECT_EQ(mark - space, 170.0f);
  // Printing the parsed numbers again must reproduce the text. This fixes the single decimal
  // place, which sscanf alone would not notice.
  EXPECT_NE(r.err.find(fmt::format("tones ({:.1f}, {:.1f})\n", mark, space)), std::string::npos) << r.err;
}

TEST(Decode, CwFromAnotherGeneratorWithAnyChunkSize) {
  // ebook2cw through Ogg Vorbis, 22 WPM at 650 Hz, 8000 samples/s.
  const auto path = digi_fixture("cw_ebook2cw_8k.wav");
  // "" stands for no CHUNK at all. "abc" is not a number and must still decode, and "1" feeds
  // single samples, so the decoder has to carry its state across chunk borders to find the same
  // text.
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
  // Unlike "abc", "0" is a number and is taken at its word, so the run fails before any text is
  // printed.
  const auto zero = rxbench_env({"decode", "cw", path}, {{"CHUNK", "0"}});
  EXPECT_NE(zero.status, 0);
  EXPECT_EQ(zero.out, "");
  EXPECT_NE(zero.err.find("chunk size must be non-zero"), std::string::npos) << zero.err;
}

TEST(Decode, SearchRangeIsTakenAsTyped) {
  const auto path = digi_fixture("cw_ebook2cw_8k.wav");
  // The edges are not swapped into order: 700 to 300 is an empty range, so the 650 Hz tone is not
  // found. That is still a successful run with an empty line and a tone of 0 Hz.
  const auto reversed = rxbench_env({"decode", "cw", path, "700", "300"}, {});
  EXPECT_EQ(reversed.status, 0);
  EXPECT_EQ(reversed.out, "\n");
  EXPECT_NE(reversed.err.find("\ntone 0 Hz\n"), std::string::npos) << reversed.err;
  // 300..700 by default; a range that leaves the tone out finds nothing either.
  const auto above = rxbench_env({"decode", "cw", path, "800", "2000"}, {});
  EXPECT_EQ(above.out, "\n");
}

TEST(Decode, Psk31ByEitherWordAndNoOtherWord) {
  Folder dir;
  const auto path = dir.file("psk.wav");
  // The command gets no frequency for this carrier, so the 1234 Hz it reports must have been found
  // in the samples.
  write_samples(path, 12000,
                corvid::testing::psk31_signal("cq de dl1abc pse k", 12000, {.carrier_hz = 1234.0, .noise = {}}));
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
    // Status 2 marks a fault in the command line. A file that the decoder cannot use gives 1, as
    // in the test below.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(fmt::format("rxbench decode: decoder: \"{}\" is not one of rtty, cw, psk31", word)),
              std::string::npos)
        << r.err;
  }
}

// A file whose rate a decoder was not built for is refused by name, with nothing decoded.
TEST(Decode, RatesOutsideTheDecoderRangeAreRefused) {
  Folder dir;
  const auto no_rate = dir.file("no-rate.wav");
  // With the "fmt " chunk left out the rate is read as 0, which lies below the lowest rate of
  // every decoder.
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
  // "psk" reports under the name "psk31", so both words for this decoder give the same message.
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
    // Guards the subtraction below: the sizes are unsigned, so a shorter stderr would wrap around
    // to a huge start position and substr would throw.
    ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << r.err;
  }
}

TEST(Decode, NothingFoundPrintsAnEmptyLine) {
  Folder dir;
  const auto empty = dir.file("empty.wav");
  // The header is complete and the rate usable, but the data chunk holds no samples. The decoders
  // therefore start and finish without ever getting input, and this must count as success.
  write_bytes(empty, riff({chunk("fmt ", fmt_body(12000)), chunk("data", {})}));
  struct Case {
    const char* word;
    std::string path;
    const char* last_err;
  };
  for (const auto& c : {Case{"cw", empty, "tone 0 Hz\n"}, Case{"rtty", empty, "tones (0.0, 0.0)\n"},
                        Case{"psk31", empty, "carrier 0 Hz\n"}}) {
    SCOPED_TRACE(std::string(c.word) + " " + c.path);
    const auto r = rxbench_env({"decode", c.word, c.path}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline that ends the decoded text is printed even when there is no text before it.
    EXPECT_EQ(r.out, "\n");
    const std::string want = c.last_err;
    ASSERT_GE(r.err.size(), want.size());
    EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want) << r.err;
  }
}

namespace {

// The listening form's decode line of each message the library finds in one slot, with a call
// table as fresh as the program's.
std::string ft8_lines(std::span<const float> slot, uint32_t rate, bool ft4, const std::string& utc,
                      corvid::ft8::Depth depth = corvid::ft8::Depth::Deep) {
  std::string out;
  corvid::ft8::CallTable calls;
  // One table serves all messages of the slot, and each call of this helper starts with an empty
  // one.
  for (const auto& d : corvid::ft8::decode_with_calls(slot, rate, ft4, calls, depth)) {
    // Sign and width are part of the format: an snr of -3.2 prints as " -3.2", a dt of 0.5 as
    // "+0.50" and a frequency of 850 as " 850.0". A change to the program's line layout has to be
    // made here too.
    out += fmt::format("{} {:+5.1f} {:+4.2f} {:6.1f}  {}\n", utc, d.snr, d.dt, d.freq, d.text);
  }
  return out;
}

}  // namespace

TEST(Program, Ft8AndFt4FilesPrintWhatTheDecoderFinds) {
  Folder dir;
  struct Case {
    std::string word;
    std::string fixture;
    std::string saved_as;  // "" runs the committed file under its own name
    std::string utc;
    std::string depth = "";  // "" leaves depth= out
  };
  // The time label comes from the file name: 250101_101530.wav gives 101530, while a name without
  // a time gives 000000. Two rows repeat a recording under such a name to show that only the label
  // changes.
  const std::vector<Case> cases{
      {"ft8", "ft8/ft8sim_crowded.wav", "", "000000"},
      {"ft8", "ft8/ft8sim_crowd80.wav", "", "000000", "fast"},
      {"ft8", "ft8/ft8sim_crowd80.wav", "", "000000", "deep"},
      {"ft4", "ft8/ft4sim_crowd35.wav", "", "000000", "fast"},
      {"ft8", "ft8/ft8sim_crowded.wav", "250101_101530.wav", "101530"},
      {"ft8", "ft8/ft8sim_dxped_m12.wav", "", "000000"},
      {"ft4", "ft8/ft4sim_slot.wav", "", "000000"},
      {"ft4", "ft8/ft4sim_slot.wav", "250101_101507.wav", "101507"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.fixture + " " + c.saved_as + " " + c.depth);
    const std::string fixture = std::string(CORVID_FIXTURES_DIR) + "/" + c.fixture;
    std::string path = fixture;
    if (!c.saved_as.empty()) {
      path = dir.file(c.saved_as);
      fs::copy_file(fixture, path);
    }
    // The qualified name is needed because the local string called fixture hides the function of
    // that name.
    const auto audio = rxbench_tests::fixture(c.fixture);
    // Rows without a depth expect the deep result, so they also check that leaving out depth=
    // means the same as depth=deep.
    const auto depth = c.depth == "fast" ? corvid::ft8::Depth::Fast : corvid::ft8::Depth::Deep;
    const std::string expected = ft8_lines(audio.samples, audio.rate, c.word == "ft4", c.utc, depth);
    // Without this an empty decode on both sides would compare equal, and the test would pass with
    // nothing found.
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> words{c.word, path};
    if (!c.depth.empty()) words.push_back("depth=" + c.depth);
    const auto r = rxbench(words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(first_line(r.err), rx::preamble_text(audio) + "\n");
  }
}

// A recording of several slots is cut at the slot boundaries, each slot decoded alone and labelled
// with its own start (which wraps at midnight).
TEST(Program, Ft8FileOfTwoSlots) {
  Folder dir;
  const auto first = fixture("ft8/ft8sim_cq_m17.wav");
  const auto second = fixture("ft8/ft8sim_crowded.wav");
  // The first recording must fill its slot exactly, 15 s or 180000 samples. Otherwise the second
  // would not begin on the boundary where the program cuts.
  ASSERT_EQ(first.samples.size(), 15u * 12000u);
  std::vector<float> both = first.samples;
  both.insert(both.end(), second.samples.begin(), second.samples.end());
  // The second label is the first plus 15 s: 101500 gives 101515, and 235945 runs over midnight to
  // 000000.
  for (const auto& [name, utcs] : std::vector<std::pair<std::string, std::pair<std::string, std::string>>>{
           {"250101_101500.wav", {"101500", "101515"}}, {"250101_235945.wav", {"235945", "000000"}}}) {
    SCOPED_TRACE(name);
    const auto path = dir.file(name);
    ASSERT_TRUE(rx::write_wav(path, 12000, std::span<const float>(both)).has_value());
    // The samples are read back from the file instead of taken from memory, so that the library
    // decodes the same rounded 16-bit values as the program. The float originals could give
    // slightly different figures.
    const auto audio = rx::read_wav(read_bytes(path)).value();
    const auto slot = std::span<const float>(audio.samples);
    // Each slot goes to the decoder alone, with its own label and its own call table, split at
    // sample 180000.
    const std::string expected = ft8_lines(slot.first(180000), 12000, false, utcs.first) +
                                 ft8_lines(slot.subspan(180000), 12000, false, utcs.second);
    // Both slots must contribute at least one line; otherwise a lost slot could go unnoticed on
    // both sides.
    ASSERT_NE(expected.find(utcs.first + " "), std::string::npos);
    ASSERT_NE(expected.find(utcs.second + " "), std::string::npos);
    const auto r = rxbench({"ft8", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
}

// wsprsim's slot (complex baseband at 375 Hz) as the 12 kHz USB audio a receiver would save.
TEST(Program, WsprFilePrintsEachDecode) {
  Folder dir;
  const std::string fixtures = std::string(CORVID_FIXTURES_DIR) + "/wspr/";
  const auto c2 = corvid::testing::read_c2(fixtures + "wsprsim_slot.c2");
  ASSERT_TRUE(c2) << c2.error();
  const auto path = dir.file("250101_1230.wav");
  // The baseband is moved up to 1500 Hz, the same centre that is handed to the library's decoder
  // below.
  const auto samples = corvid::testing::c2_to_audio(c2->samples, 1500.0);
  ASSERT_TRUE(rx::write_wav(path, 12000, std::span<const float>(samples)).has_value());
  const auto audio = rx::read_wav(read_bytes(path)).value();

  // The layout of a live decode line (the slot start, snr, dt, frequency, then the message).
  std::string expected;
  // The name 250101_1230.wav gives hours and minutes only, so the label is filled up with zero
  // seconds to 123000.
  for (const auto& d : corvid::wspr::decode(audio.samples, audio.rate, 1500.0)) {
    expected += fmt::format("123000 {:+5.1f} {:+4.2f} {:6.1f}  {} {} {} dBm\n", static_cast<float>(d.snr),
                            static_cast<float>(d.dt), static_cast<float>(d.freq), d.call, d.grid, d.power);
  }
  // Every transmission wsprsim put in the slot is among them, with its locator and power.
  std::ifstream truth(fixtures + "wsprsim_slot.txt");
  std::string line;
  int transmissions = 0;
  while (std::getline(truth, line)) {
    // Blank lines and lines starting with # carry no transmission, so they are neither parsed nor
    // counted.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string call, grid, power;
    in >> call >> grid >> power;
    ++transmissions;
    // The blanks in front and the unit behind tie the match to a whole message, so a call cannot
    // match the tail of a longer one.
    EXPECT_NE(expected.find("  " + call + " " + grid + " " + power + " dBm\n"), std::string::npos) << call;
  }
  // A truth file that is absent or empty would skip the loop and check nothing, so at least one
  // transmission is required.
  ASSERT_GT(transmissions, 0);

  const auto r = rxbench({"wspr", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(first_line(r.err), rx::preamble_text(audio) + "\n");
}

// Two Robot 36 pictures in one recording: the first is written numbered when the second starts,
// the second under the name given, as "fax" does.
TEST(Program, SstvFileWritesEachPicture) {
  Folder dir;
  const auto card = corvid::testing::sstv_test_card(320, 240);
  auto audio = corvid::testing::sstv_transmit("Robot 36", card, 12000);
  // The copy is needed because a vector must not be given its own iterators as the range to
  // insert; growing it would invalidate them.
  const auto one = audio;
  audio.insert(audio.end(), one.begin(), one.end());
  const auto path = dir.file("two.wav");
  ASSERT_TRUE(rx::write_wav(path, 12000, std::span<const float>(audio)).has_value());

  const auto r = rxbench({"sstv", path, "card.ppm"}, dir.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The patterns leave the times open but fix the mode, the size and the names. The "done" line
  // asks for all 240 lines of the first picture, so the start of the second must not cut it short.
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
    // The size is exact: 15 bytes of header and 320 * 240 * 3 = 230400 bytes of colour. It is
    // asserted first because the checks below index into the file behind the header.
    ASSERT_EQ(image.size(), header.size() + card.rgb.size());
    EXPECT_EQ(std::string(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    // The picture went through audio and 16-bit samples, so its colours only come close to the
    // card. The bound applies to the average difference, not to single pixels.
    EXPECT_LT(mean_difference(image, header.size(), card), 35.0);
  }
}

TEST(Rxbench, AprsCommandPrintsPacketLines) {
  const auto r = rxbench({"aprs", fixture_path("aprs/gen_packets_12000.wav")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "39985 samples at 12000 Hz (3.3 s)\n5 packets\n");
  // The whole text is compared, blanks included: the sender is right-aligned, and an empty path
  // keeps the width of its column. Units are converted on the way, as t077 becomes 25.0 degrees
  // Celsius and b09900 becomes 990.0. The third packet carries its latitude in the destination
  // S32U6T, 33 degrees 25.64 minutes, which is 33.4273.
  EXPECT_EQ(r.out,
            "   0.6s   N0CALL-9 > APRS    via WIDE1-1,WIDE2-1          position  49.0583 -72.0292 /- Test 001234\n"
            "   1.5s     KB1ABC > APRS    via WIDE2-2*                 weather   49.0583 -72.0292 /_ "
            "g005t077r000p000P000h50b09900wRSW wx t=Some(25.0) wind=Some(220)/Some(6.436) hum=Some(50) p=Some(990.0)\n"
            "   2.0s     N0CALL > S32U6T  via WIDE1-1                  position  33.4273 -12.1290 /j Comment text\n"
            "   2.7s       W1AW > APRS    via                          object    49.0583 -72.0292 /> \n"
            "   3.2s       W1AW > APRS    via                          message   -  Net tonight\n");

  // Nothing decodable: no lines, 0 packets.
  Folder dir;
  const auto silent = dir.file("aprs-silence.wav");
  ASSERT_TRUE(rx::write_wav(silent, 8000, std::vector<float>(8000, 0.0f)));
  const auto empty = rxbench({"aprs", silent});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(empty.err.starts_with("8000 samples at 8000 Hz")) << empty.err;
  // The closing count is printed even when it is zero, so a run without packets can be told from
  // one that stopped early.
  EXPECT_TRUE(empty.err.ends_with("\n0 packets\n")) << empty.err;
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
    // The picture is sent twice so that both naming rules apply: the first one gets a number, the
    // last one the name as typed.
    std::vector<float> two = c.one;
    two.insert(two.end(), c.one.begin(), c.one.end());
    const auto wav = dir.file(fmt::format("{}.wav", c.command));
    ASSERT_TRUE(rx::write_wav(wav, 12000, std::span<const float>(two)));
    const auto as_netpbm = rxbench({c.command, wav, fmt::format("{}.{}", c.command, c.netpbm)}, dir.str());
    ASSERT_EQ(as_netpbm.status, 0) << as_netpbm.err;
    // Both runs decode the same recording, so reception errors are the same on both sides and any
    // difference must come from writing the file.
    const auto as_png = rxbench({c.command, wav, fmt::format("{}.png", c.command)}, dir.str());
    ASSERT_EQ(as_png.status, 0) << as_png.err;
    EXPECT_NE(as_png.err.find(fmt::format("\nwrote {}.1.png (", c.command)), std::string::npos) << as_png.err;
    // Each pair sets the Netpbm file beside the PNG of the same picture, first the numbered one
    // and then the one with the typed name.
    for (const auto& [netpbm, png] :
         {std::pair{fmt::format("{}.1.{}", c.command, c.netpbm), fmt::format("{}.1.png", c.command)},
          std::pair{fmt::format("{}.{}", c.command, c.netpbm), fmt::format("{}.png", c.command)}}) {
      SCOPED_TRACE(png);
      const auto want = read_netpbm(dir.file(netpbm));
      const auto got = read_png(dir.file(png));
      // Both results are optionals and are dereferenced below, so an absent or unreadable file has
      // to end the test here.
      ASSERT_TRUE(want.has_value());
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->colour, want->colour);
      EXPECT_EQ(got->width, want->width);
      EXPECT_EQ(got->height, want->height);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pixel buffers, as
      // EXPECT_EQ would try to do.
      EXPECT_TRUE(got->pixels == want->pixels);
    }
  }
}
