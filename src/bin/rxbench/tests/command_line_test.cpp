// The command line as people type it: help and version, words that are no host, numbers that do
// not parse or lie out of range, arguments in the wrong order, files that are no recording. Each
// case is the real program's output and exit status.
#include "corvid/rxbench/dispatch.hpp"
#include "program_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace rx = corvid::rxbench;
namespace fs = std::filesystem;

using rxbench_tests::Folder;
using rxbench_tests::rxbench;

TEST(CommandLine, HelpAndVersion) {
  Folder dir;
  const auto help = rxbench({"help"}, dir.path().string());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, rx::usage_page());
  // Every command with its arguments, one line each, the listening form first.
  EXPECT_NE(help.out.find("\n  rxbench [<host, localhost>] [<port, 8073>] [<kHz, 14074>] [<seconds, 40>] [<decoder>]\n"),
            std::string::npos)
      << help.out;
  for (const auto& c : rx::commands()) {
    const std::string line = "\n  rxbench " + std::string(c.word) + (c.usage.empty() ? "" : " " + std::string(c.usage)) + "\n";
    EXPECT_NE(help.out.find(line), std::string::npos) << c.word;
  }
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
  EXPECT_NE(help.out.find("README"), std::string::npos);
  for (const char* word : {"--help", "-h"}) {
    const auto same = rxbench({word}, dir.path().string());
    EXPECT_EQ(same.status, 0) << word;
    EXPECT_EQ(same.out, help.out) << word;
  }
  for (const char* word : {"version", "--version"}) {
    const auto version = rxbench({word}, dir.path().string());
    EXPECT_EQ(version.status, 0) << word;
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(rxbench [0-9]+\.[0-9]+\.[0-9]+\n)"))) << version.out;
  }
}

TEST(CommandLine, RefusedBeforeAnyWork) {
  Folder dir;
  const std::string wav = dir.file("tone.wav");
  {
    // A valid second of silence, so that only the argument under test is wrong.
    std::ofstream f(wav, std::ios::binary);
    const auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + 24000);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(12000);
    u32(24000);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(24000);
    f.write(std::string(24000, '\0').data(), 24000);
  }
  const std::string missing = dir.file("missing.wav");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of stderr, exactly
  };
  const std::string bad_port = "is not a port from 1 to 65535";
  const std::vector<Case> cases{
      // Words that are no host: an option, a WAV file name in any case, a swapped command line.
      {{"-v"}, 2, "rxbench: \"-v\" is no command, and rxbench takes no options"},
      {{"--verbose", "localhost"}, 2, "rxbench: \"--verbose\" is no command, and rxbench takes no options"},
      {{"a.wav", "ft8"}, 2, "rxbench: \"a.wav\" is no command: a WAV file goes after the command that reads it, e.g. rxbench ft8 \"a.wav\""},
      {{"B.WAV"}, 2, "rxbench: \"B.WAV\" is no command: a WAV file goes after the command that reads it, e.g. rxbench ft8 \"B.WAV\""},
      // Numbers that do not parse or are out of range name their argument.
      {{"probe", "127.0.0.1", "70000"}, 2, "rxbench probe: port: \"70000\" " + bad_port},
      {{"probe", "127.0.0.1", "-1"}, 2, "rxbench probe: port: \"-1\" " + bad_port},
      {{"probe", "127.0.0.1", "0"}, 2, "rxbench probe: port: \"0\" " + bad_port},
      {{"127.0.0.1", "8073", "7,074"}, 2, "rxbench: frequency: \"7,074\" is not a frequency from 0 to 2000000 kHz"},
      {{"127.0.0.1", "8073", "2000000.5"}, 2, "rxbench: frequency: \"2000000.5\" is not a frequency from 0 to 2000000 kHz"},
      {{"127.0.0.1", "8073", "nan"}, 2, "rxbench: frequency: \"nan\" is not a frequency from 0 to 2000000 kHz"},
      {{"127.0.0.1", "8073", "14074", "-5"}, 2, "rxbench: seconds: \"-5\" is not a whole number of seconds from 0"},
      {{"record", "127.0.0.1", "8073", "14074", "usb", "300", "abc"}, 2,
       "rxbench record: high cut: \"abc\" is not a whole number of Hz from -24000 to 24000"},
      {{"record", "127.0.0.1", "8073", "14074", "usb", "-30000"}, 2,
       "rxbench record: low cut: \"-30000\" is not a whole number of Hz from -24000 to 24000"},
      {{"record", "127.0.0.1", "8073", "14074", "usb", "", "", "1.5"}, 2,
       "rxbench record: seconds: \"1.5\" is not a whole number of seconds from 0"},
      {{"owrx", "http://127.0.0.1:1/", "145500", "nbfm", "ten"}, 2,
       "rxbench owrx: seconds: \"ten\" is not a whole number of seconds from 0"},
      {{"owrx", "http://127.0.0.1:1/", "then=x:usb:5"}, 2,
       "rxbench owrx: then=: \"x\" is not a frequency from 0 to 2000000 kHz"},
      {{"owrx", "http://127.0.0.1:1/", "then=7100:usb:soon"}, 2,
       "rxbench owrx: then=: \"soon\" is not a whole number of seconds from 0"},
      {{"owrx", "http://127.0.0.1:1/", "then=7100", "7100", "then=14074"}, 2, "rxbench owrx: then= given twice"},
      {{"msk144", wav, "1500Hz"}, 2, "rxbench msk144: audio Hz: \"1500Hz\" is not a frequency from -24000 to 24000 Hz"},
      {{"decode", "cw", wav, "300", "x"}, 2, "rxbench decode: high Hz: \"x\" is not a frequency from -24000 to 24000 Hz"},
      // Arguments in the wrong order: a file where the decoder word goes, a word for a mode.
      {{"decode", wav, "cw"}, 2, "rxbench decode: decoder: \"" + wav + "\" is not one of rtty, cw, psk31 (psk); ft8, ft4, wspr and msk144 are commands of their own"},
      {{"decode", "ft8", wav}, 2, "rxbench decode: decoder: \"ft8\" is not one of rtty, cw, psk31 (psk); ft8, ft4, wspr and msk144 are commands of their own"},
      {{"record", "127.0.0.1", "cw"}, 2, "rxbench record: port: \"cw\" " + bad_port},
      {{"fax"}, 2, "rxbench fax: missing argument: WAV file"},
      {{"ft4", wav, "depth=slow"}, 2, "rxbench ft4: depth= takes deep or fast, not \"slow\""},
      // Files that cannot be read are a failure of the run, not of the command line.
      {{"ft8", missing}, 1, "wav: No such file or directory (" + missing + ")"},
      {{"classify", missing}, 1, "wav: No such file or directory (" + missing + ")"},
      {{"aprs", dir.path().string()}, 1, "wav: Is a directory (" + dir.path().string() + ")"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    const auto r = rxbench(c.args, dir.path().string());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << r.err;
    if (c.status == 2) {
      // The way out: the usage line of the command when there is one, and where the rest is.
      EXPECT_TRUE(r.err.ends_with("(rxbench help lists the commands)\n")) << r.err;
    }
  }
  // Nothing was started: no recording, no picture, only the file the test wrote.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"tone.wav"});
}

TEST(CommandLine, UsageLineFollowsARefusal) {
  Folder dir;
  const auto r = rxbench({"probe", "127.0.0.1", "99999"}, dir.path().string());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "rxbench probe: port: \"99999\" is not a port from 1 to 65535\n"
            "usage: rxbench probe <host> [<port, 8073>]\n"
            "(rxbench help lists the commands)\n");
  const auto listening = rxbench({"localhost", "x"}, dir.path().string());
  EXPECT_EQ(listening.status, 2);
  EXPECT_NE(listening.err.find("\nusage: rxbench [<host, localhost>] [<port, 8073>]"), std::string::npos) << listening.err;
}

