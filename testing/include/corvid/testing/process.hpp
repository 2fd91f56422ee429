#pragma once
// Runs a program to completion and captures what it printed, for end-to-end tests of the bench.
#include <chrono>
#include <optional>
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

// A program left running while a test talks to it (a server). Its standard error is read line by
// line; standard input and output are /dev/null. A program still running when the object goes
// away is killed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& exe, const std::vector<std::string>& args);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line written to standard error, without its "\n"; nullopt when none came in time or
  // the program closed standard error.
  std::optional<std::string> stderr_line(std::chrono::milliseconds timeout);
  // Sends `signal`, waits for the end (killing it after `timeout`) and returns the status as
  // RunResult counts it.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  int err_fd_ = -1;
  std::string pending_;
};

}  // namespace corvid::testing
