// Peak memory of rxbench's file commands against the length of what they read: a WAV stream of
// one minute to 24 hours written into the standard input of the real program (header as sox
// writes it to a pipe, then a recording repeated), with the child's peak resident size (VmHWM of
// /proc/<pid>/status, which counts from the exec on, unlike the rusage of a forked child, which
// starts with the parent's pages) read while it runs. The counter "peak_MiB" should stay flat within a few MiB from the shortest to the longest.
//
//   corvid_bench --benchmark_filter=FileCommandPeakMemory/ft8/3600
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kRate = 12000;

std::vector<int16_t> pcm16(const std::vector<float>& samples) {
  std::vector<int16_t> out;
  out.reserve(samples.size());
  for (float x : samples) out.push_back(static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));
  return out;
}

// What each command is fed, repeated to the length wanted: a recording it decodes something from.
std::vector<int16_t> programme(const std::string& command) {
  const std::string fixtures = CORVID_FIXTURES_DIR;
  const auto fixture = [&](const std::string& name) {
    const auto bytes = corvid::rxbench::read_file(fixtures + "/" + name);
    const auto wav = corvid::rxbench::read_wav(bytes.value());
    return pcm16(wav.value().samples);
  };
  if (command == "ft8") return fixture("ft8/ft8sim_cq_m17.wav");
  if (command == "aprs") return fixture("aprs/gen_packets_12000.wav");
  if (command == "fax") {
    auto audio = corvid::testing::fax_transmit(corvid::testing::fax_test_chart(40), kRate);
    corvid::testing::add_noise(audio, kRate, 20.0, 1);
    return pcm16(audio);
  }
  // WSPR: band noise for a whole two-minute slot.
  std::mt19937 rng(2);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  std::vector<float> noise(120 * kRate);
  for (auto& x : noise) x = gauss(rng);
  return pcm16(noise);
}

// The peak resident size of a running process in KiB, 0 when it cannot be read.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Writes the stream into `fd`: a header whose data size is sox's placeholder, then `seconds` of
// the programme, noting the reader's peak size after every block. Stops early when the reader
// has gone.
void write_stream(int fd, const std::vector<int16_t>& programme, uint64_t seconds, pid_t reader, long& peak) {
  auto header = corvid::rxbench::wav_image(kRate, {}).value();
  const uint32_t placeholder = 0x7FFFF000;
  for (int k = 0; k < 4; ++k) header[40 + k] = static_cast<uint8_t>(placeholder >> (8 * k));
  if (::write(fd, header.data(), header.size()) < 0) return;
  uint64_t left = seconds * kRate;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, programme.size()));
    const auto* bytes = reinterpret_cast<const uint8_t*>(programme.data());
    for (std::size_t done = 0; done < 2 * n;) {
      const ssize_t w = ::write(fd, bytes + done, 2 * n - done);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
    left -= n;
    peak = std::max(peak, peak_resident_kib(reader));
  }
}

// Runs `rxbench <command> -` on the stream in `folder`; the child's peak resident size in KiB.
long run_on_stream(const std::string& command, const std::vector<int16_t>& programme, uint64_t seconds,
                   const std::string& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);  // pictures land there
    ::execl(RXBENCH_EXE, "rxbench", command.c_str(), "-", nullptr);
    ::_exit(127);
  }
  ::close(fds[0]);
  std::signal(SIGPIPE, SIG_IGN);
  long peak = 0;
  write_stream(fds[1], programme, seconds, pid, peak);
  ::close(fds[1]);
  // The last slot is decoded after the end of the stream.
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    peak = std::max(peak, peak_resident_kib(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return peak;
}

void BM_FileCommandPeakMemory(benchmark::State& state, const char* command) {
  const auto seconds = static_cast<uint64_t>(state.range(0));
  const auto audio = programme(command);
  std::string folder = (std::filesystem::temp_directory_path() / "corvid-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  long peak_kib = 0;
  for (auto _ : state) {
    peak_kib = run_on_stream(command, audio, seconds, folder);
  }
  std::filesystem::remove_all(folder);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["audio_h"] = static_cast<double>(seconds) / 3600.0;
}

// One minute, ten minutes, an hour and a day of audio.
#define CORVID_FILE_MEMORY(command)                                                                        \
  BENCHMARK_CAPTURE(BM_FileCommandPeakMemory, command, #command)                                          \
      ->Arg(60)->Arg(600)->Arg(3600)->Arg(86400)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond)
CORVID_FILE_MEMORY(ft8);
CORVID_FILE_MEMORY(wspr);
CORVID_FILE_MEMORY(aprs);
CORVID_FILE_MEMORY(fax);

}  // namespace
