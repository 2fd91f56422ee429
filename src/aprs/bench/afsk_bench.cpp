// AFSK demodulation speed, and packet counts against direwolf's atest and multimon-ng on the same
// recordings (made by direwolf's gen_packets and by our generator). The comparison rows run only
// when the tools are installed (Debian packages direwolf, multimon-ng and sox, which multimon-ng
// uses to read WAV files at any rate); otherwise they are skipped.
#include "corvid/aprs/aprs.hpp"
#include "corvid/testing/aprs.hpp"
#include "corvid/rxbench/files.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace ts = corvid::testing;
namespace fs = std::filesystem;

std::vector<std::string> numbered_lines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i)
    lines.push_back(fmt::format("N0CALL-{}>APRS,WIDE1-1,WIDE2-1:!4903.50N/07201.75W-Packet {:04} of a bench run",
                                i % 16, i));
  return lines;
}

void BM_Demodulate(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  ts::AfskParams params;
  params.rate = rate;
  const auto audio = ts::aprs_audio(numbered_lines(10), params, 0.3, 10.0, 1);
  std::size_t packets = 0;
  for (auto _ : state) {
    corvid::aprs::Aprs aprs(rate);
    for (std::size_t i = 0; i < audio.size(); i += 1024)
      packets += aprs.push(std::span(audio).subspan(i, std::min<std::size_t>(1024, audio.size() - i))).size();
  }
  benchmark::DoNotOptimize(packets);
  // Seconds of audio per second of run time: the multiple of real time.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(audio.size()) / rate * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Demodulate)->Arg(12000)->Arg(48000)->Unit(benchmark::kMillisecond);

bool have(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// Runs a shell command and counts the lines of its output that contain `marker`.
int count_lines(const std::string& command, const std::string& marker) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  int count = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe))
    if (std::string_view(line).find(marker) != std::string_view::npos) ++count;
  pclose(pipe);
  return count;
}

int ours(const fs::path& wav_path) {
  const auto file = corvid::rxbench::read_file(wav_path.string());
  if (!file) return -1;
  const auto wav = corvid::rxbench::read_wav(*file);
  if (!wav) return -1;
  corvid::aprs::Aprs aprs(wav->rate);
  int count = 0;
  for (std::size_t i = 0; i < wav->samples.size(); i += 1024)
    count += static_cast<int>(
        aprs.push(std::span(wav->samples).subspan(i, std::min<std::size_t>(1024, wav->samples.size() - i))).size());
  return count;
}

struct Scenario {
  std::string name;
  std::string gen_packets_args;  // non-empty: the file comes from gen_packets with these arguments
  uint32_t rate = 12000;
  double snr_db = 0.0;
  double tilt_db = 0.0;
};

void BM_PacketCounts(benchmark::State& state, Scenario sc) {
  if (!have("atest") || !have("multimon-ng") || !have("gen_packets") || !have("sox")) {
    state.SkipWithError("direwolf, multimon-ng or sox not installed");
    for (auto _ : state) {
    }
    return;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvid_aprs_bench_{}", ::getpid());
  fs::create_directories(dir);
  const fs::path wav = dir / (sc.name + ".wav");
  int total = 0;
  if (!sc.gen_packets_args.empty()) {
    total = 100;
    std::system(fmt::format("gen_packets {} -r {} -o {} >/dev/null 2>&1", sc.gen_packets_args, sc.rate,
                            wav.string()).c_str());
  } else {
    total = 100;
    ts::AfskParams params;
    params.rate = sc.rate;
    params.tilt_db = sc.tilt_db;
    const auto audio = ts::aprs_audio(numbered_lines(total), params, 0.3, sc.snr_db, 42);
    // Headroom for the noise so that 16-bit clipping does not decide the result.
    (void)corvid::rxbench::write_wav(wav.string(), sc.rate, std::span<const float>(audio), 0.25f);
  }
  int mine = 0, direwolf = 0, multimon = 0;
  for (auto _ : state) {
    mine = ours(wav);
    direwolf = count_lines(fmt::format("atest {} 2>&1", wav.string()), "DECODED[");
    multimon = count_lines(fmt::format("multimon-ng -q -t wav -a AFSK1200 {} 2>/dev/null", wav.string()),
                           "AFSK1200: fm");
  }
  fs::remove_all(dir);
  state.counters["ours"] = mine;
  state.counters["direwolf"] = direwolf;
  state.counters["multimon"] = multimon;
  state.counters["sent"] = total;
}

const bool registered = [] {
  std::vector<Scenario> scenarios;
  for (uint32_t rate : {8000u, 11025u, 12000u, 22050u, 44100u, 48000u})
    scenarios.push_back({fmt::format("gen_packets_noise_{}", rate), "-n 100", rate});
  for (double snr : {10.0, 8.0, 7.0}) {
    for (double tilt : {0.0, 6.0, -6.0})
      scenarios.push_back({fmt::format("ours_12000_snr{}_tilt{:+}", snr, tilt), "", 12000, snr, tilt});
  }
  for (const auto& sc : scenarios)
    benchmark::RegisterBenchmark(("BM_PacketCounts/" + sc.name).c_str(), BM_PacketCounts, sc)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
