#pragma once
// Running the reference tools (Debian's wsjtx programs and the like) from the benchmarks that
// compare our decoders with them, and summing up decode-rate sweeps.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvid::testing {

// An integer from the environment, or `fallback` when the variable is not set.
int env_int(const char* name, int fallback);

// Whether `name` is a program on the PATH.
bool have_tool(const std::string& name);

// Runs `exe` (looked up on the PATH) with `args` in `dir`, for up to 30 minutes, and returns its
// standard output; nothing when the program is missing.
std::string run_tool(const std::filesystem::path& dir, const std::string& exe,
                     const std::vector<std::string>& args);

// CPU time used so far by the children this process has waited for, in seconds. The machine may
// be shared, so the difference around a tool's run says more than wall time.
double children_cpu_seconds();

// An empty folder `sub` below $<env_var> (or `fallback` when that is not set).
std::filesystem::path fresh_dir(const char* env_var, const std::string& fallback,
                                const std::string& sub);

// The SNR where a decode rate that falls with the SNR crosses 0.5, interpolated linearly between
// the steps (given as (snr, rate), highest SNR first); NaN when it never does.
double fifty_percent(const std::vector<std::pair<int, double>>& rates);

}  // namespace corvid::testing
