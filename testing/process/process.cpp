/*
 * Runs a program to its end with its output captured in temporary files instead of pipes, so a
 * child that prints a lot cannot block on a full pipe while the parent merely polls for its exit.
 * The argument and environment arrays come first, then the files and the fork; the parent waits
 * for the exit or the deadline, then reads the files back and deletes them. A program that cannot
 * be started shows up in the exit status, not as an exception.
 */
#include "corvid/testing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvid::testing {
namespace {

// O_CLOEXEC keeps this descriptor itself out of the program that is started. The copies that dup2
// makes on 1 and 2 do not carry the flag, so they survive execve.
int temp_file(std::string& path) {
  const char* dir = std::getenv("TMPDIR");
  std::string templ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/corvid-run-XXXXXX";
  // mkostemp writes the final name over the X characters, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  }
  path = buf.data();
  return fd;
}

std::string slurp_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ::unlink(path.c_str());
  return text.str();
}

}  // namespace

RunResult run_process(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& options) {
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings;
  // An inherited entry gives way when options.env sets the same name, since the child would
  // otherwise see that name twice. A name in both unset_env and env ends up set, because env is
  // appended after the filter.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset_env) {
      drop = drop || u == name;
    }
    for (const auto& [k, v] : options.env) {
      drop = drop || k == name;
    }
    if (!drop) {
      env_strings.push_back(entry);
    }
  }
  for (const auto& [k, v] : options.env) {
    env_strings.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not change from here to execve; the same
  // holds for argv_strings below.
  for (auto& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  std::string out_path;
  std::string err_path;
  const int out_fd = temp_file(out_path);
  const int err_fd = temp_file(err_path);

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      ::_exit(126);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int wstatus = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      break;
    }
    if (done < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    // Tested after waitpid, so a child that has already exited counts as finished even when the
    // deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // Follows the shell's convention: a child killed by SIGKILL (9), as on a timeout, gives 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  result.out = slurp_and_remove(out_path);
  result.err = slurp_and_remove(err_path);
  return result;
}

}  // namespace corvid::testing
