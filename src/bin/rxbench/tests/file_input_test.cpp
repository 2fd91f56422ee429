// The WAV input of the file commands: files and standard input, pipes from sox, files that are no
// WAV files, and outputs checked before a decode starts.
#include "corvid/rxbench/files.hpp"
#include "program_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace rx = corvid::rxbench;
using rxbench_tests::rxbench;
using rxbench_tests::run_shell;
using rxbench_tests::Folder;

namespace {

std::string fixture(const std::string& name) { return std::string(CORVID_FIXTURES_DIR) + "/" + name; }

bool have_sox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

}  // namespace

// Each file command decodes the same from a file, from a pipe (cat, and sox writing WAV to
// stdout, which cannot put the length in the header), and from a stereo version of the file.
TEST(FileInput, StandardInputDecodesAsTheFileDoes) {
  if (!have_sox()) GTEST_SKIP() << "sox is not installed (scripts/packages-test.txt)";
  struct Case {
    std::vector<std::string> words;
    std::string file;
    std::string expect;  // in the file's decode, so that the comparison is not of two empty outputs
  };
  const std::vector<Case> cases{
      {{"ft8"}, fixture("ft8/ft8sim_cq_m17.wav"), "CQ K1ABC FN42"},
      {{"aprs"}, fixture("aprs/gen_packets_12000.wav"), " > "},
      {{"decode", "cw"}, fixture("digi/cw_ebook2cw_8k.wav"), "CQ"},
      {{"msk144"}, fixture("msk144/msk144sim_k1abc_w9xyz_en37.wav"), "K1ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    std::vector<std::string> args = c.words;
    args.push_back(c.file);
    const auto from_file = rxbench(args);
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    ASSERT_NE(from_file.out.find(c.expect), std::string::npos) << from_file.out;
    std::string words;
    for (const auto& w : c.words) words += " " + w;
    // msk144 prints how long it took, not part of the comparison.
    for (const std::string& pipe : {fmt::format("cat '{}' | \"$RXBENCH\"{} -", c.file, words),
                                    fmt::format("sox '{}' -t wav - | \"$RXBENCH\"{} -", c.file, words),
                                    fmt::format("sox '{}' -c 2 -t wav - | \"$RXBENCH\"{} -", c.file, words)}) {
      SCOPED_TRACE(pipe);
      const auto piped = run_shell(pipe);
      EXPECT_EQ(piped.status, 0) << piped.err;
      EXPECT_EQ(piped.out, from_file.out);
      EXPECT_TRUE(piped.err.starts_with("stream at ")) << piped.err;
    }
  }
  // The stereo file as a file: mixed to mono, and said so.
  Folder dir;
  const auto stereo = dir.file("stereo.wav");
  ASSERT_EQ(std::system(fmt::format("sox '{}' -c 2 '{}'", fixture("ft8/ft8sim_cq_m17.wav"), stereo).c_str()), 0);
  const auto r = rxbench({"ft8", stereo});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CQ K1ABC FN42"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("180000 samples at 12000 Hz (15.0 s), 2 channels mixed to mono\n")) << r.err;
}

// What is no WAV file stops every file command with status 1 and a line naming the input, before
// any decoding.
TEST(FileInput, RefusesWhatIsNoWavFile) {
  Folder dir;
  const auto text = dir.file("notes.wav");
  ASSERT_TRUE(rx::write_file(text, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}));
  const auto empty = dir.file("empty.wav");
  ASSERT_TRUE(rx::write_file(empty, std::vector<uint8_t>{}));
  const auto two_data = dir.file("two-data.wav");
  auto bytes = rxbench_tests::wav_bytes(12000, {1, 2});
  const auto again = rxbench_tests::wav_bytes(12000, {3});
  bytes.insert(bytes.end(), again.begin() + 36, again.end());
  ASSERT_TRUE(rx::write_file(two_data, bytes));
  struct Case {
    std::string command;  // through the shell, the input named or piped
    std::string err;
  };
  std::vector<Case> cases;
  for (const char* words : {"ft8", "ft4", "wspr", "aprs", "fax", "sstv", "msk144", "decode cw"}) {
    cases.push_back({fmt::format("\"$RXBENCH\" {} '{}'", words, text), fmt::format("wav: not a WAV file ({})\n", text)});
    cases.push_back({fmt::format("\"$RXBENCH\" {} '{}'", words, empty), fmt::format("wav: not a WAV file ({})\n", empty)});
    cases.push_back({fmt::format("\"$RXBENCH\" {} - < '{}'", words, text), "wav: not a WAV file (standard input)\n"});
    cases.push_back({fmt::format("\"$RXBENCH\" {} - < /dev/null", words), "wav: not a WAV file (standard input)\n"});
  }
  cases.push_back({fmt::format("\"$RXBENCH\" aprs '{}'", two_data),
                   fmt::format("wav: malformed file: a second \"data\" chunk at byte 48 (the first is at byte 36) ({})\n",
                               two_data)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = run_shell(c.command, dir.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A picture that cannot be written is reported before the decoding, naming the path; nothing is
// decoded or written.
TEST(FileInput, PictureOutputsAreCheckedBeforeDecoding) {
  Folder dir;
  const auto wav = dir.file("quiet.wav");
  ASSERT_TRUE(rx::write_file(wav, rxbench_tests::wav_bytes(12000, std::vector<int16_t>(12000))));
  std::filesystem::create_directory(dir.file("folder.pgm"));
  struct Case {
    std::vector<std::string> args;
    std::string err_end;
  };
  const std::vector<Case> cases{
      {{"fax", wav, dir.file("missing/out.pgm")},
       "\nwrite pgm: No such file or directory (" + dir.file("missing/out.pgm") + ")\n"},
      {{"sstv", wav, dir.file("missing/out.png")},
       "\nwrite png: No such file or directory (" + dir.file("missing/out.png") + ")\n"},
      {{"fax", wav, dir.file("folder.pgm")}, "\nwrite pgm: Is a directory (" + dir.file("folder.pgm") + ")\n"},
      {{"sstv", wav, wav + "/x.ppm"}, "\nwrite ppm: Not a directory (" + wav + "/x.ppm)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = rxbench(c.args, dir.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("12000 samples at 12000 Hz (1.0 s)\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
    EXPECT_EQ(r.err.find("lines received"), std::string::npos) << r.err;
  }
}

// Standard input redirected from a file can seek: the length is known, and chunks after the
// samples count as they do in the file.
TEST(FileInput, StandardInputFromAFileIsReadAsTheFile) {
  Folder dir;
  const auto wav = dir.file("half.wav");
  ASSERT_TRUE(rx::write_file(wav, rxbench_tests::wav_bytes(12000, std::vector<int16_t>(6000))));
  const auto r = run_shell(fmt::format("\"$RXBENCH\" aprs - < '{}'", wav), dir.str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "6000 samples at 12000 Hz (0.5 s)\n0 packets\n");
}
