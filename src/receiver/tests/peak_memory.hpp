#pragma once
// The resident memory of this process at its peak, for tests that bound what a connection may
// cost whatever a server sends. Linux keeps the peak (VmHWM) and lets a process start it afresh.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace corvid::receiver {

class PeakMemory {
 public:
  PeakMemory() { reset(); }
  // A new peak from what is resident now.
  void reset() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_kib_ = status_kib("VmRSS:");
  }
  // How far the peak has risen above what was resident at the reset, in MiB.
  double grown_mib() const { return static_cast<double>(status_kib("VmHWM:") - base_kib_) / 1024.0; }

 private:
  static long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return 0;
  }
  long base_kib_ = 0;
};

}  // namespace corvid::receiver
