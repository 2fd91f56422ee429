#pragma once
// What the tests of the rxbench program share: a scratch folder per test, the program run to its
// end, the committed fixtures and a port where nothing listens.
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/kiwi_sim.hpp"
#include "corvid/testing/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rxbench_tests {

// A fresh folder named after the running test, removed afterwards.
class Folder {
 public:
  Folder()
      : path_(std::filesystem::temp_directory_path() /
              ("rxbench-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
};

inline corvid::testing::RunResult rxbench(const std::vector<std::string>& args, const std::string& cwd,
                                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
  corvid::testing::RunOptions options;
  options.cwd = cwd;
  options.timeout = timeout;
  return corvid::testing::run_process(RXBENCH_EXE, args, options);
}

inline std::string fixture_path(const std::string& name) { return std::string(CORVID_FIXTURES_DIR) + "/" + name; }

inline corvid::rxbench::WavAudio fixture(const std::string& name) {
  auto bytes = corvid::rxbench::read_file(fixture_path(name));
  return corvid::rxbench::read_wav(bytes.value()).value();
}

// A loopback port where nothing listens (any more).
inline uint16_t refused_port() {
  corvid::testing::KiwiSim gone;
  return gone.port();
}

}  // namespace rxbench_tests
