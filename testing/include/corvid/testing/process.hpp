#pragma once
// Runs a program to completion and captures what it printed, for end-to-end tests of the bench.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace corvid::testing {

struct RunOptions {
  std::string cwd;  // working directory of the child; empty = ours
  std::vector<std::pair<std::string, std::string>> env;  // set (or replaced) in the child's env
  std::vector<std::string> unset_env;                    // removed from the child's env
  std::chrono::milliseconds timeout{30000};              // then the child is killed
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `args` excludes the program name (argv[0] is `exe`). Standard input is /dev/null.
RunResult run_process(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& options = {});

}  // namespace corvid::testing
