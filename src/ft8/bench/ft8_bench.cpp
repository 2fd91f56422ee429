// FT8/FT4 decoder benchmarks: CPU time and decodes on a crowded slot beside the reference decoder
// (jt9 at depths 1 and 3), and sensitivity against it, on the reference simulators' files when
// the wsjtx tools are installed.
//
// Knobs (environment): FT8_SWEEP_FILES (files per SNR step, default 20), FT8_SWEEP_FROM /
// FT8_SWEEP_TO (dB, default -10 / -24 for FT8, -10 / -22 for FT4), FT8_BENCH_DIR (work folder,
// default /tmp/corvid_ft8_bench), FT8_SWEEP_REUSE (decode the sweep files a previous run left
// there instead of making new ones), FT8_BAND_REUSE (likewise for the bands of 1 to 150 signals),
// FT8_BENCH_VERBOSE (list the crowded slot's signals).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvid/classify/fft.hpp"
#include "corvid/ft8/encode.hpp"
#include "corvid/ft8/ft8.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/ft8.hpp"
#include "corvid/testing/reference.hpp"
#include "jt9_run.hpp"

namespace fs = std::filesystem;
using corvid::ft8::Protocol;

namespace {

using corvid::testing::env_int;
using corvid::testing::fifty_percent;
using corvid::testing::have_tool;
using corvid::testing::run_tool;
using corvid::ft8::bench::jt9_decodes;
using corvid::ft8::bench::wav_files;

fs::path work_dir(const std::string& sub) {
  return corvid::testing::fresh_dir("FT8_BENCH_DIR", "/tmp/corvid_ft8_bench", sub);
}

fs::path bench_base() {
  const char* dir = std::getenv("FT8_BENCH_DIR");
  return dir && *dir ? fs::path(dir) : fs::path("/tmp/corvid_ft8_bench");
}

void write_wav16(const fs::path& path, const std::vector<float>& audio, uint32_t rate) {
  if (auto r = corvid::rxbench::write_wav(path.string(), rate, std::span<const float>(audio)); !r)
    throw std::runtime_error(r.error());
}

std::vector<float> read_wav16(const fs::path& path, uint32_t& rate) {
  auto bytes = corvid::rxbench::read_file(path.string());
  if (!bytes) throw std::runtime_error(bytes.error());
  auto wav = corvid::rxbench::read_wav(*bytes);
  if (!wav) throw std::runtime_error(wav.error());
  rate = wav->rate;
  return std::move(wav->samples);
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// The messages of a crowded slot: `n` distinct texts of the common shapes (CQ, grid, report),
// with frequencies, start times and SNRs drawn from `seed`.
std::vector<corvid::testing::Ft8Signal> crowd(int n, Protocol protocol, uint32_t seed) {
  std::mt19937 rng(seed);
  const double top = protocol == Protocol::Ft8 ? 2900.0 : 2800.0;
  std::uniform_real_distribution<double> f(250.0, top), dt(-0.3, 1.0), snr(-20.0, 0.0);
  const char* calls1[] = {"K1ABC", "W9XYZ", "G4ABC", "DL1XYZ", "JA1ABC", "VK3XYZ", "PA9XYZ", "F5ABC"};
  const char* calls2[] = {"KA0DEF", "N0XYZ", "OK1ABC", "SP9XYZ", "I2ABC", "EA3XYZ", "ON4ABC", "LZ1XYZ"};
  const char* grids[] = {"FN42", "EN37", "IO91", "JO22", "PM95", "QF22", "JN58", "KN22"};
  std::vector<corvid::testing::Ft8Signal> out;
  for (int i = 0; i < n; ++i) {
    std::string text = fmt::format("{} {} {}", calls1[i % 8], calls2[(i / 8 + i) % 8], grids[(i * 3) % 8]);
    if (i % 5 == 0) text = fmt::format("CQ {}{} {}", calls1[i % 8], "", grids[i % 8]);
    if (i % 7 == 3) text = fmt::format("{} {} -{:02}", calls2[i % 8], calls1[(i + 3) % 8], 5 + i % 15);
    out.push_back({text, f(rng), dt(rng), snr(rng)});
  }
  // Unique texts, so that every signal counts once.
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (out[i].text == out[j].text) out[i].text = fmt::format("CQ {} {}", calls2[i % 8], grids[(i + 1) % 8]), j = 0;
  return out;
}

// One FT8 slot of `sigs` from ft8sim in `dir`/000000_000001.wav. ft8sim makes one signal per
// file, clean when asked for an SNR of 99; each is scaled to its SNR, they are summed, and one
// white noise (fixed seed) is added, so that every signal has its SNR against the same noise.
void make_ft8sim_crowd(const fs::path& dir, const std::vector<corvid::testing::Ft8Signal>& sigs, uint32_t seed) {
  const double sigma = 1000.0 / 32768.0;
  const double noise_2500 = sigma * sigma * 2500.0 / 6000.0;
  std::vector<float> mix(180000, 0.0f);
  for (size_t i = 0; i < sigs.size(); ++i) {
    const fs::path one = dir / fmt::format("sig{}", i);
    fs::create_directories(one);
    run_tool(one, "ft8sim", {sigs[i].text, fmt::format("{:.1f}", sigs[i].freq_hz), fmt::format("{:.2f}", sigs[i].dt),
                             "0", "0", "1", "99"});
    uint32_t rate = 12000;
    const auto clean = read_wav16(one / "000000_000001.wav", rate);
    double power = 0.0;
    size_t on = 0;
    for (float x : clean)
      if (x != 0.0f) power += double(x) * x, ++on;
    if (on == 0) throw std::runtime_error("ft8sim wrote silence for " + sigs[i].text);
    const double gain = std::sqrt(noise_2500 * std::pow(10.0, sigs[i].snr_db / 10.0) / (power / double(on)));
    for (size_t k = 0; k < std::min(clean.size(), mix.size()); ++k) mix[k] += float(gain * clean[k]);
    fs::remove_all(one);
  }
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  for (float& x : mix) x = float(x + g(rng));
  write_wav16(dir / "000000_000001.wav", mix, 12000);
}

// One FT4 slot of `sigs` from ft4sim_mult, which adds the noise itself and chooses the start
// times; it sends 5/3 of the frequency asked for.
void make_ft4sim_crowd(const fs::path& dir, const std::vector<corvid::testing::Ft8Signal>& sigs) {
  {
    std::ofstream list(dir / "messages.txt");
    list << fmt::format("File{:2}\n", 1);
    for (const auto& s : sigs)
      list << fmt::format("sims{:30}{:3}{:5.1f}{:5} {}\n", "", int(std::lround(s.snr_db)), 0.0,
                          int(std::lround(s.freq_hz * 0.6)), s.text);
  }
  run_tool(dir, "ft4sim_mult", {std::to_string(sigs.size()), "1"});
}

// CPU time of our decoder at both depths and of jt9 at depths 1 and 3 on one crowded slot made by
// the reference simulators, with the decodes of the sent messages each finds.
void BM_DecodeCrowdedSlot(benchmark::State& state, Protocol protocol) {
  const bool ft4 = protocol == Protocol::Ft4;
  if (!have_tool(ft4 ? "ft4sim_mult" : "ft8sim")) {
    state.SkipWithError("reference simulators not installed (apt-get install wsjtx)");
    return;
  }
  const auto sigs = crowd(35, protocol, 35);
  const auto dir = work_dir(ft4 ? "crowd4" : "crowd8");
  if (ft4) make_ft4sim_crowd(dir, sigs);
  else make_ft8sim_crowd(dir, sigs, 7);
  uint32_t rate = 12000;
  const auto audio = read_wav16(dir / "000000_000001.wav", rate);
  auto count = [&](const std::vector<std::string>& texts) {
    size_t n = 0;
    for (const auto& s : sigs) n += std::find(texts.begin(), texts.end(), s.text) != texts.end();
    return n;
  };
  size_t found = 0, found_fast = 0;
  double cpu_ms = 1e300, fast_ms = 1e300;
  for (auto _ : state) {
    for (const auto depth : {corvid::ft8::Depth::Deep, corvid::ft8::Depth::Fast}) {
      const double t0 = process_cpu_seconds();
      auto got = corvid::ft8::decode(audio, rate, ft4, depth);
      const double ms = (process_cpu_seconds() - t0) * 1000.0;
      std::vector<std::string> texts;
      for (const auto& d : got) texts.push_back(d.text);
      const bool fast = depth == corvid::ft8::Depth::Fast;
      (fast ? fast_ms : cpu_ms) = std::min(fast ? fast_ms : cpu_ms, ms);
      (fast ? found_fast : found) = count(texts);
      benchmark::DoNotOptimize(got);
    }
  }
  state.counters["decoded"] = double(found);
  state.counters["cpu_ms"] = cpu_ms;
  state.counters["fast_decoded"] = double(found_fast);
  state.counters["fast_cpu_ms"] = fast_ms;
  if (std::getenv("FT8_BENCH_VERBOSE")) {
    auto got = corvid::ft8::decode(audio, rate, ft4);
    for (const auto& s : sigs) {
      bool hit = false;
      for (const auto& d : got) hit |= d.text == s.text;
      std::fputs(fmt::format("{} {:7.1f} Hz {:+5.2f} s {:+5.1f} dB  {}\n", hit ? "  " : "!!", s.freq_hz, s.dt, s.snr_db,
                             s.text).c_str(), stdout);
    }
  }
  std::string table = fmt::format("\n{} crowded slot, {} signals ({})\n  decoder          CPU ms   decodes\n",
                                  ft4 ? "FT4" : "FT8", sigs.size(), ft4 ? "ft4sim_mult" : "ft8sim");
  table += fmt::format("  corvid          {:7.0f}   {:3}\n", cpu_ms, found);
  table += fmt::format("  corvid fast     {:7.0f}   {:3}\n", fast_ms, found_fast);
  if (have_tool("jt9")) {
    for (const int depth : {1, 3}) {
      // The fastest of three runs, as for ours.
      double best = 1e300;
      size_t hits = 0;
      for (int run = 0; run < 3; ++run) {
        double secs = 0.0;
        auto ref = jt9_decodes(dir, ft4, &secs, depth);
        best = std::min(best, secs * 1000.0);
        std::vector<std::string> texts;
        for (const auto& d : ref["000000_000001"]) texts.push_back(d.text);
        hits = count(texts);
      }
      state.counters[fmt::format("jt9_d{}_cpu_ms", depth)] = best;
      state.counters[fmt::format("jt9_d{}_decoded", depth)] = double(hits);
      table += fmt::format("  jt9 -d {}        {:7.0f}   {:3}\n", depth, best, hits);
    }
  } else {
    table += "  jt9 not installed\n";
  }
  std::fputs(table.c_str(), stdout);
}
BENCHMARK_CAPTURE(BM_DecodeCrowdedSlot, ft8, Protocol::Ft8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_DecodeCrowdedSlot, ft4, Protocol::Ft4)->Unit(benchmark::kMillisecond)->Iterations(3);

// `n` distinct messages of the common shapes (a call pair with a locator, CQ, report, R-report,
// RR73) from twelve and eleven calls, distinct by construction, for slots of up to a few hundred.
std::vector<std::string> band_texts(int n) {
  const char* calls1[] = {"K1ABC", "W9XYZ", "G4ABC", "DL1XYZ", "JA1ABC", "VK3XYZ",
                          "PA9XYZ", "F5ABC", "OH2ABC", "SM5XYZ", "VE3ABC", "ZL1XYZ"};
  const char* calls2[] = {"KA0DEF", "N0XYZ", "OK1ABC", "SP9XYZ", "I2ABC", "EA3XYZ",
                          "ON4ABC", "LZ1XYZ", "HB9ABC", "YO3XYZ", "UA3ABC"};
  const char* grids[] = {"FN42", "EN37", "IO91", "JO22", "PM95", "QF22", "JN58", "KN22", "FM18", "DM79", "KP20"};
  std::vector<std::string> out;
  for (int i = 0; int(out.size()) < n; ++i) {
    const char *a = calls1[i % 12], *b = calls2[(i * 7 + i / 12) % 11], *g = grids[(i * 3 + i / 11) % 11];
    std::string t;
    switch (i % 5) {
      case 0: t = fmt::format("{} {} {}", a, b, g); break;
      case 1: t = fmt::format("CQ {} {}", b, g); break;
      case 2: t = fmt::format("{} {} -{:02}", b, a, 5 + i % 15); break;
      case 3: t = fmt::format("{} {} R-{:02}", a, b, 3 + i % 17); break;
      default: t = fmt::format("{} {} RR73", b, a); break;
    }
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// A band of `n` signals: uniform over 250-2900 Hz (FT4 2800), start times -0.3 to 1.0 s, SNRs from
// `lowest` to 0 dB.
std::vector<corvid::testing::Ft8Signal> band(int n, Protocol protocol, double lowest, uint32_t seed) {
  std::mt19937 rng(seed);
  const double top = protocol == Protocol::Ft8 ? 2900.0 : 2800.0;
  std::uniform_real_distribution<double> f(250.0, top), dt(-0.3, 1.0), snr(lowest, 0.0);
  std::vector<corvid::testing::Ft8Signal> out;
  for (const auto& text : band_texts(n)) {
    const double hz = f(rng), start = dt(rng), level = snr(rng);
    out.push_back({text, hz, start, level});
  }
  return out;
}

// Decodes of the sent messages and CPU time per slot of our decoder at both depths and of jt9 at
// depths 1 and 3 on bands of 1 to 150 FT8 signals (ft8sim) and crowded FT4 slots (ft4sim_mult).
// jt9 decodes three copies of the slot in one run after a first run that leaves its FFT plans
// behind, so that its start-up does not count; ours is the least of three runs. FT8_BAND_REUSE
// decodes the files a previous run left.
void BM_CrowdedBands(benchmark::State& state, Protocol protocol) {
  const bool ft4 = protocol == Protocol::Ft4;
  if (!have_tool(ft4 ? "ft4sim_mult" : "ft8sim")) {
    state.SkipWithError("reference simulators not installed (apt-get install wsjtx)");
    return;
  }
  const bool jt9 = have_tool("jt9");
  struct Size {
    int signals;
    double lowest;  // dB
  };
  const std::vector<Size> sizes = ft4 ? std::vector<Size>{{35, -16}, {80, -16}}
                                      : std::vector<Size>{{1, -20}, {10, -20}, {35, -20}, {50, -12},
                                                          {80, -12}, {100, -12}, {150, -12}};
  std::string table = fmt::format("\n{} bands ({}), decodes of the sent messages (false ones) and CPU ms per slot\n"
                                  "  signals  SNR dB     corvid         corvid fast         jt9 -d 1          jt9 -d 3\n",
                                  ft4 ? "FT4" : "FT8", ft4 ? "ft4sim_mult" : "ft8sim");
  for (auto _ : state) {
    for (const auto& size : sizes) {
      const auto sigs = band(size.signals, protocol, size.lowest, uint32_t(1000 + size.signals));
      const std::string sub = fmt::format("{}_band{}", ft4 ? "ft4" : "ft8", size.signals);
      const fs::path kept = bench_base() / sub;
      const bool reuse = std::getenv("FT8_BAND_REUSE") && fs::exists(kept / "000000_000001.wav");
      const fs::path dir = reuse ? kept : work_dir(sub);
      if (!reuse && ft4) make_ft4sim_crowd(dir, sigs);
      if (!reuse && !ft4) make_ft8sim_crowd(dir, sigs, uint32_t(7 + size.signals));
      uint32_t rate = 12000;
      const auto audio = read_wav16(dir / "000000_000001.wav", rate);
      auto score = [&](const std::vector<std::string>& texts) {
        std::pair<size_t, size_t> hits{0, 0};  // sent, not sent
        for (const auto& t : texts) {
          const bool sent = std::any_of(sigs.begin(), sigs.end(), [&](const auto& s) { return s.text == t; });
          (sent ? hits.first : hits.second) += 1;
        }
        return hits;
      };
      std::string line = fmt::format("  {:7}  {:3}..0", size.signals, int(size.lowest));
      for (const auto depth : {corvid::ft8::Depth::Deep, corvid::ft8::Depth::Fast}) {
        double ours_ms = 1e300;
        std::pair<size_t, size_t> ours;
        for (int run = 0; run < 3; ++run) {
          const double t0 = process_cpu_seconds();
          const auto got = corvid::ft8::decode(audio, rate, ft4, depth);
          ours_ms = std::min(ours_ms, (process_cpu_seconds() - t0) * 1000.0);
          std::vector<std::string> texts;
          for (const auto& d : got) texts.push_back(d.text);
          ours = score(texts);
        }
        line += fmt::format("   {:4} ({}) {:7.0f}", ours.first, ours.second, ours_ms);
        const char* name = depth == corvid::ft8::Depth::Fast ? "_fast" : "";
        state.counters[fmt::format("n{}{}_decoded", size.signals, name)] = double(ours.first);
        state.counters[fmt::format("n{}{}_cpu_ms", size.signals, name)] = ours_ms;
      }
      if (jt9) {
        const fs::path copies = work_dir(sub + "_jt9");
        for (int k = 1; k <= 3; ++k)
          fs::copy_file(dir / "000000_000001.wav", copies / fmt::format("000000_00000{}.wav", k));
        for (const int depth : {1, 3}) {
          (void)jt9_decodes(copies, ft4, nullptr, depth);  // leaves its FFT plans (wisdom) behind
          double secs = 0.0;
          auto ref = jt9_decodes(copies, ft4, &secs, depth);
          std::vector<std::string> texts;
          for (const auto& d : ref["000000_000001"]) texts.push_back(d.text);
          const auto theirs = score(texts);
          line += fmt::format("   {:4} ({}) {:7.0f}", theirs.first, theirs.second, secs * 1000.0 / 3.0);
          state.counters[fmt::format("n{}_jt9_d{}_decoded", size.signals, depth)] = double(theirs.first);
          state.counters[fmt::format("n{}_jt9_d{}_cpu_ms", size.signals, depth)] = secs * 1000.0 / 3.0;
        }
      }
      table += line + "\n";
    }
  }
  std::fputs(table.c_str(), stdout);
}
BENCHMARK_CAPTURE(BM_CrowdedBands, ft8, Protocol::Ft8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CrowdedBands, ft4, Protocol::Ft4)->Unit(benchmark::kSecond)->Iterations(1);

// Wall time until the last of `receivers` crowded slots (our own generator, 35 signals each) is
// decoded, each receiver on a thread of its own with its own call table, against decoding them one
// after another: with no lock in the decoder, the slots spread over the cores.
void BM_ConcurrentSlots(benchmark::State& state) {
  const int receivers = int(state.range(0));
  std::vector<std::vector<float>> slots;
  for (int r = 0; r < receivers; ++r) {
    std::vector<corvid::testing::Ft8Signal> sigs;
    for (const auto& s : band(35, Protocol::Ft8, -20.0, uint32_t(r + 1))) sigs.push_back(s);
    slots.push_back(corvid::testing::ft8_slot(Protocol::Ft8, sigs, uint32_t(r + 1)));
  }
  size_t decodes = 0;
  for (auto _ : state) {
    std::vector<size_t> found(slots.size());
    std::vector<std::thread> threads;
    for (size_t r = 0; r < slots.size(); ++r)
      threads.emplace_back([&, r] {
        corvid::ft8::CallTable calls;
        found[r] = corvid::ft8::decode_with_calls(slots[r], 12000, false, calls).size();
      });
    for (auto& t : threads) t.join();
    decodes = 0;
    for (size_t n : found) decodes += n;
  }
  state.counters["decodes"] = double(decodes);
}
BENCHMARK(BM_ConcurrentSlots)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// White-noise variance of a simulator file, from the band above 3100 Hz where no signal is.
double noise_variance(const std::vector<float>& audio, double rate) {
  size_t n = 1;
  while (n * 2 <= audio.size()) n *= 2;
  std::vector<corvid::classify::Complex> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = audio[i];
  corvid::classify::fft(x);
  double sum = 0.0;
  size_t count = 0;
  for (size_t k = 0; k <= n / 2; ++k) {
    const double f = double(k) * rate / double(n);
    if (f > 3100.0 && f < 0.49 * rate) sum += std::norm(x[k]), ++count;
  }
  return count ? sum / double(count) / double(n) : 0.0;
}

// The messages of the FT4 sweep: five signals per file, at frequencies off the tone grid by
// different fractions of the spacing.
const std::vector<std::string> kFt4SweepTexts = {"CQ K1ABC FN42", "W9XYZ K1ABC -11", "K1ABC W9XYZ R-09",
                                                 "CQ DL1ABC JO62", "G4ABC PA9XYZ 73"};

// Writes `files` FT4 files of the five messages at `snr` dB with ft4sim_mult into `dir`. The
// simulator goes no lower than -17 dB; below that, white noise is added to its files, so that the
// signals still come from the reference generator.
void make_ft4_files(const fs::path& dir, int snr, int files, uint32_t seed) {
  const int made = std::max(snr, -17);
  {
    // Fixed columns (a4,30x,i3,f5.1,i5,1x,a37); the simulator sends 5/3 of the frequency asked for.
    std::ofstream list(dir / "messages.txt");
    for (int k = 1; k <= files; ++k) {
      list << fmt::format("File{:2}\n", k);
      for (size_t i = 0; i < kFt4SweepTexts.size(); ++i)
        list << fmt::format("sims{:30}{:3}{:5.1f}{:5} {}\n", "", made, 0.0, 301 + 301 * int(i), kFt4SweepTexts[i]);
    }
  }
  run_tool(dir, "ft4sim_mult", {std::to_string(kFt4SweepTexts.size()), std::to_string(files)});
  if (made == snr) return;
  std::mt19937 rng(seed);
  for (const auto& path : wav_files(dir)) {
    uint32_t rate = 12000;
    auto audio = read_wav16(path, rate);
    const double extra = noise_variance(audio, rate) * (std::pow(10.0, (made - snr) / 10.0) - 1.0);
    std::normal_distribution<double> g(0.0, std::sqrt(extra));
    for (float& x : audio) x = float(x + g(rng));
    write_wav16(path, audio, rate);
  }
}

// Decode rate against SNR on reference-simulator files at both depths: ft8sim (one signal per
// file) for FT8, ft4sim_mult (five per file) for FT4; jt9 decodes the same files when installed,
// at its default depth 3 and at depth 1.
void BM_Sensitivity(benchmark::State& state, Protocol protocol) {
  const bool ft4 = protocol == Protocol::Ft4;
  if (!have_tool(ft4 ? "ft4sim_mult" : "ft8sim")) {
    state.SkipWithError("reference simulators not installed (apt-get install wsjtx)");
    return;
  }
  const int files = env_int("FT8_SWEEP_FILES", 20);
  const int from = env_int("FT8_SWEEP_FROM", -10), to = env_int("FT8_SWEEP_TO", ft4 ? -22 : -24);
  const bool jt9 = have_tool("jt9");
  const std::vector<std::string> texts = ft4 ? kFt4SweepTexts : std::vector<std::string>{"K1ABC W9XYZ EN37"};
  std::vector<std::pair<int, double>> ours, ours_fast, theirs, plain, theirs_d1;
  std::string table = fmt::format("\n{} sensitivity, {} files per step, {} signal{} per file\n"
                                  "  SNR   corvid   fast    jt9   jt9 without a-priori   jt9 -d 1\n",
                                  ft4 ? "FT4" : "FT8", files, texts.size(), texts.size() > 1 ? "s" : "");
  auto wanted = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  for (auto _ : state) {
    for (int snr = from; snr >= to; --snr) {
      const std::string sub = fmt::format("{}_{}", ft4 ? "ft4" : "ft8", -snr);
      // The simulators draw their noise afresh on every run; comparing two builds of ours needs
      // the same files, so FT8_SWEEP_REUSE keeps those a previous run left in the work folder.
      const fs::path kept = bench_base() / sub;
      const bool reuse = std::getenv("FT8_SWEEP_REUSE") && fs::is_directory(kept) && !wav_files(kept).empty();
      const fs::path dir = reuse ? kept : work_dir(sub);
      // FT8 at 1501.9 Hz: 0.3 of the tone spacing off the grid, like most real signals.
      if (!reuse && ft4) make_ft4_files(dir, snr, files, uint32_t(1000 - snr));
      if (!reuse && !ft4)
        run_tool(dir, "ft8sim", {texts[0], "1501.9", "0.0", "0.0", "0.0", std::to_string(files), std::to_string(snr)});
      int ok = 0, ok_fast = 0, n = 0;
      for (const auto& path : wav_files(dir)) {
        n += int(texts.size());
        uint32_t rate = 12000;
        auto audio = read_wav16(path, rate);
        for (const auto& d : corvid::ft8::decode(audio, rate, ft4)) ok += wanted(d.text);
        for (const auto& d : corvid::ft8::decode(audio, rate, ft4, corvid::ft8::Depth::Fast)) ok_fast += wanted(d.text);
      }
      const double mine = n ? double(ok) / n : 0.0, mine_fast = n ? double(ok_fast) / n : 0.0;
      ours.emplace_back(snr, mine);
      ours_fast.emplace_back(snr, mine_fast);
      std::string ref = "    -      -";
      if (jt9) {
        int hit = 0, hit_plain = 0;
        for (const auto& [file, decodes] : jt9_decodes(dir, ft4, nullptr))
          for (const auto& d : decodes)
            if (wanted(d.text)) ++hit, hit_plain += !d.a_priori;
        theirs.emplace_back(snr, n ? double(hit) / n : 0.0);
        plain.emplace_back(snr, n ? double(hit_plain) / n : 0.0);
        int hit_d1 = 0;
        for (const auto& [file, decodes] : jt9_decodes(dir, ft4, nullptr, 1))
          for (const auto& d : decodes) hit_d1 += wanted(d.text);
        theirs_d1.emplace_back(snr, n ? double(hit_d1) / n : 0.0);
        ref = fmt::format("{:5.2f}  {:5.2f}                  {:5.2f}", theirs.back().second, plain.back().second,
                          theirs_d1.back().second);
      }
      table += fmt::format("  {:3}   {:5.2f}   {:5.2f}   {}\n", snr, mine, mine_fast, ref);
    }
  }
  table += fmt::format(
      "  50% point: corvid {:.1f} dB, fast {:.1f} dB, jt9 {:.1f} dB, jt9 without a-priori {:.1f} dB, jt9 -d 1 {:.1f} dB\n",
      fifty_percent(ours), fifty_percent(ours_fast), fifty_percent(theirs), fifty_percent(plain),
      fifty_percent(theirs_d1));
  std::fputs(table.c_str(), stdout);
  state.counters["corvid_50pct_db"] = fifty_percent(ours);
  state.counters["fast_50pct_db"] = fifty_percent(ours_fast);
  if (jt9) {
    state.counters["jt9_50pct_db"] = fifty_percent(theirs);
    state.counters["jt9_plain_50pct_db"] = fifty_percent(plain);
    state.counters["jt9_d1_50pct_db"] = fifty_percent(theirs_d1);
  }
}
BENCHMARK_CAPTURE(BM_Sensitivity, ft8, Protocol::Ft8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Sensitivity, ft4, Protocol::Ft4)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
