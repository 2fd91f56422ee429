/*
 * Finds external programs on the PATH and runs them in a given directory, with helpers to measure
 * their CPU time, prepare an empty directory and find where a success rate crosses one half. A
 * missing program gives empty output, just like one that prints nothing; have_tool tells the two
 * apart.
 */
#include "corvid/testing/reference.hpp"

#include "corvid/testing/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace corvid::testing {

// The fallback covers an unset variable alone; text that is not a number gives 0 from atoi.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

namespace {

// The program's path on the PATH; empty when it is not there. run_process does not search.
std::string find_tool(const std::string& name) {
  // A name with a slash is taken as a path and returned without a look at the disk.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

}  // namespace

bool have_tool(const std::string& name) { return !find_tool(name).empty(); }

std::string run_tool(const std::filesystem::path& dir, const std::string& exe,
                     const std::vector<std::string>& args) {
  const std::string program = find_tool(exe);
  if (program.empty()) return {};
  RunOptions options;
  options.cwd = dir.string();
  options.timeout = std::chrono::minutes(30);
  return run_process(program, args, options).out;
}

// The kernel counts a child here once it has been waited for, as run_process does, so the
// difference between two calls is the cost of the runs between them.
double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::filesystem::path fresh_dir(const char* env_var, const std::string& fallback,
                                const std::string& sub) {
  const char* v = std::getenv(env_var);
  const std::filesystem::path p = std::filesystem::path(v != nullptr ? v : fallback) / sub;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Expects the rates in order of falling SNR and interpolates linearly in the first pair that
// straddles 0.5. For (-20, 0.8) and (-22, 0.3) that is -20 - 2 * 0.3 / 0.5 = -21.2. Without such a
// pair the result is NaN.
double fifty_percent(const std::vector<std::pair<int, double>>& rates) {
  for (size_t i = 1; i < rates.size(); ++i) {
    const auto [hi_snr, hi] = rates[i - 1];
    const auto [lo_snr, lo] = rates[i];
    if (hi >= 0.5 && lo < 0.5) return hi_snr + (lo_snr - hi_snr) * (hi - 0.5) / (hi - lo);
  }
  return std::nan("");
}

}  // namespace corvid::testing
