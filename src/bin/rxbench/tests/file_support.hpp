#pragma once
// What the rxbench tests of files and pictures share: a scratch folder, runs of the real program
// (alone, or at the end of a shell pipeline), and small WAV images.
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace corvid::rxbench::test {

// A fresh folder per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("rxbench-files-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline corvid::testing::RunResult run_rxbench(const std::vector<std::string>& args, const std::string& cwd = {}) {
  corvid::testing::RunOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(120);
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

// A mono 16-bit WAV image of `samples` at `rate`.
inline std::vector<uint8_t> wav_bytes(uint32_t rate, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> pcm;
  pcm.reserve(2 * samples.size());
  for (int16_t s : samples) {
    pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s)));
    pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return corvid::rxbench::wav_image(rate, pcm).value();
}

}  // namespace corvid::rxbench::test
