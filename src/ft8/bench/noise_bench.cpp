// False FT8/FT4 decodes on long stretches of noise, ours beside jt9 at depths 1 and 3 on the same
// files: every decode of a slot that holds no signal is false.
//
// Two kinds of noise, slot by slot from a fixed seed: dithered digital silence (16-bit samples of
// one-bit triangular dither, -1, 0 or +1, as a receiver's idle output or a muted sound card gives)
// and white Gaussian noise at rms 1000 of 32767 (a receiver's band noise at an ordinary level).
//
// Knobs (environment): FT8_NOISE_SLOTS / FT4_NOISE_SLOTS (slots per kind of noise, default 240:
// an hour of FT8, half an hour of FT4), FT8_NOISE_JOBS (decoders at once, default 6, at most the
// cores), FT8_NOISE_REUSE (decode the files a previous run left instead of making new ones),
// FT8_NOISE_OURS_ONLY (leave jt9 out, to compare builds of ours on the same files quickly),
// FT8_BENCH_DIR (work folder, default /tmp/corvid_ft8_bench; an hour of either mode is 86 MB). Our
// decoder runs on threads of this process, one call table per thread as one receiver has, jt9 in
// as many processes at once; the CPU time counted is all of theirs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvid/ft8/encode.hpp"
#include "corvid/ft8/ft8.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/reference.hpp"
#include "jt9_run.hpp"

namespace fs = std::filesystem;
using corvid::ft8::Protocol;

namespace {

enum class Noise { Dither, Gauss };

constexpr uint32_t kRate = 12000;
constexpr double kGaussRms = 1000.0;  // of 32767

double self_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// One slot of noise, the same for the same `seed` on every run.
std::vector<int16_t> noise_slot(Noise noise, size_t samples, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int16_t> out(samples);
  if (noise == Noise::Dither) {
    // The difference of two uniform variables of one step each, rounded: -1, 0 or +1.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto& x : out) x = int16_t(std::lround(u(rng) - u(rng)));
  } else {
    std::normal_distribution<double> g(0.0, kGaussRms);
    for (auto& x : out) x = int16_t(std::clamp(std::lround(g(rng)), -32768L, 32767L));
  }
  return out;
}

// The slots split into `jobs` folders of consecutive slots, one per decoder running at once.
std::vector<fs::path> make_noise_files(const fs::path& base, Noise noise, bool ft4, int slots, int jobs,
                                       bool reuse) {
  std::vector<fs::path> parts;
  for (int j = 0; j < jobs; ++j) parts.push_back(base / fmt::format("part{}", j));
  const auto per_part = [&](int j) { return slots / jobs + (j < slots % jobs ? 1 : 0); };
  if (reuse) {
    bool complete = true;
    for (int j = 0; j < jobs; ++j)
      complete &= fs::is_directory(parts[size_t(j)]) &&
                  int(corvid::ft8::bench::wav_files(parts[size_t(j)]).size()) == per_part(j);
    if (complete) return parts;
  }
  fs::remove_all(base);
  const size_t samples = ft4 ? kRate * 15 / 2 : kRate * 15;
  const uint64_t stream = (uint64_t(noise == Noise::Gauss) << 1 | uint64_t(ft4)) << 32;
  std::vector<std::thread> threads;
  std::mutex failed_mutex;
  std::string failed;
  int first = 0;
  for (int j = 0; j < jobs; ++j) {
    const int count = per_part(j);
    threads.emplace_back([&, j, first, count] {
      fs::create_directories(parts[size_t(j)]);
      for (int i = first; i < first + count; ++i) {
        const auto audio = noise_slot(noise, samples, stream | uint64_t(i));
        const auto path = parts[size_t(j)] / fmt::format("000000_{:06}.wav", i);
        if (auto r = corvid::rxbench::write_wav(path.string(), kRate, std::span<const int16_t>(audio)); !r) {
          std::lock_guard lock(failed_mutex);
          failed = r.error();
          return;
        }
      }
    });
    first += count;
  }
  for (auto& t : threads) t.join();
  if (!failed.empty()) throw std::runtime_error(failed);
  return parts;
}

struct FalseDecode {
  std::string file;
  std::string text;
  std::string detail;  // SNR and frequency for ours, the a-priori mark for jt9
};

struct Tally {
  std::vector<FalseDecode> decodes;
  double cpu_seconds = 0.0;
};

// Our decoder over every part at once, a thread and a call table per part.
Tally ours(const std::vector<fs::path>& parts, bool ft4) {
  Tally tally;
  std::mutex mutex;
  const double cpu0 = self_cpu_seconds();
  std::vector<std::thread> threads;
  for (const auto& part : parts)
    threads.emplace_back([&, part] {
      corvid::ft8::CallTable calls;
      for (const auto& file : corvid::ft8::bench::wav_files(part)) {
        const auto bytes = corvid::rxbench::read_file(file.string());
        if (!bytes) continue;
        const auto wav = corvid::rxbench::read_wav(*bytes);
        if (!wav) continue;
        for (const auto& d : corvid::ft8::decode_with_calls(wav->samples, wav->rate, ft4, calls)) {
          std::lock_guard lock(mutex);
          tally.decodes.push_back({file.stem().string(), d.text, fmt::format("{:+.0f} dB {:.0f} Hz", d.snr, d.freq)});
        }
      }
    });
  for (auto& t : threads) t.join();
  tally.cpu_seconds = self_cpu_seconds() - cpu0;
  return tally;
}

// jt9 at `depth` over every part at once, a process per part.
Tally reference(const std::vector<fs::path>& parts, bool ft4, int depth) {
  Tally tally;
  std::mutex mutex;
  const double cpu0 = corvid::testing::children_cpu_seconds();
  std::vector<std::thread> threads;
  for (const auto& part : parts)
    threads.emplace_back([&, part] {
      const auto got = corvid::ft8::bench::jt9_decodes(part, ft4, nullptr, depth);
      std::lock_guard lock(mutex);
      for (const auto& [file, decodes] : got)
        for (const auto& d : decodes) tally.decodes.push_back({file, d.text, d.a_priori ? "a-priori" : ""});
    });
  for (auto& t : threads) t.join();
  tally.cpu_seconds = corvid::testing::children_cpu_seconds() - cpu0;
  return tally;
}

void BM_NoiseFalseDecodes(benchmark::State& state, Protocol protocol, Noise noise) {
  const bool ft4 = protocol == Protocol::Ft4;
  const int slots = std::max(1, corvid::testing::env_int(ft4 ? "FT4_NOISE_SLOTS" : "FT8_NOISE_SLOTS", 240));
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const int jobs = std::clamp(corvid::testing::env_int("FT8_NOISE_JOBS", 6), 1, std::min(cores, slots));
  const char* dir = std::getenv("FT8_BENCH_DIR");
  const fs::path base = fs::path(dir && *dir ? dir : "/tmp/corvid_ft8_bench") /
                        fmt::format("noise_{}_{}", ft4 ? "ft4" : "ft8", noise == Noise::Dither ? "dither" : "gauss");
  const double hours = slots * (ft4 ? 7.5 : 15.0) / 3600.0;
  std::string table = fmt::format("\n{} on {}, {} slots ({:.1f} h), {} at once\n"
                                  "  decoder    false decodes   CPU s   CPU ms per slot\n",
                                  ft4 ? "FT4" : "FT8",
                                  noise == Noise::Dither ? "dithered silence (one-bit triangular)"
                                                         : fmt::format("white noise (rms {:.0f})", kGaussRms),
                                  slots, hours, jobs);
  std::vector<std::pair<std::string, Tally>> results;
  for (auto _ : state) {
    const auto parts = make_noise_files(base, noise, ft4, slots, jobs, std::getenv("FT8_NOISE_REUSE") != nullptr);
    results.clear();
    results.emplace_back("corvid", ours(parts, ft4));
    if (corvid::testing::have_tool("jt9") && !std::getenv("FT8_NOISE_OURS_ONLY"))
      for (const int depth : {1, 3}) results.emplace_back(fmt::format("jt9 -d {}", depth), reference(parts, ft4, depth));
  }
  std::string listing;
  for (const auto& [name, tally] : results) {
    table += fmt::format("  {:9}  {:13}   {:5.0f}   {:7.0f}\n", name, tally.decodes.size(), tally.cpu_seconds,
                         1000.0 * tally.cpu_seconds / slots);
    auto sorted = tally.decodes;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    for (const auto& d : sorted) listing += fmt::format("    {:9} {}  {}  ({})\n", name, d.file, d.text, d.detail);
    const std::string key = name == "corvid" ? "corvid" : name.substr(0, 3) + "_d" + name.substr(name.size() - 1);
    state.counters[key + "_false"] = double(tally.decodes.size());
    state.counters[key + "_cpu_ms_per_slot"] = 1000.0 * tally.cpu_seconds / slots;
  }
  if (results.size() == 1) table += std::getenv("FT8_NOISE_OURS_ONLY") ? "  jt9 left out\n" : "  jt9 not installed\n";
  std::fputs((table + listing).c_str(), stdout);
}
BENCHMARK_CAPTURE(BM_NoiseFalseDecodes, ft8_dither, Protocol::Ft8, Noise::Dither)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_NoiseFalseDecodes, ft8_gauss, Protocol::Ft8, Noise::Gauss)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_NoiseFalseDecodes, ft4_dither, Protocol::Ft4, Noise::Dither)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_NoiseFalseDecodes, ft4_gauss, Protocol::Ft4, Noise::Gauss)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
