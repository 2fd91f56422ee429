// WSPR decoder benchmarks: the decode time of one two-minute slot, and the decode rate against SNR,
// ours beside the reference decoder's (wsprd) on the same files. The files are written by the
// reference simulator (wsprsim, complex baseband .c2) and shifted up to 12 kHz audio around
// 1500 Hz for our decoder; wsprd reads the same .c2 files. Without the wsjtx tools the sweep is
// skipped and the slot benchmark times ours alone.
//
// Knobs (environment): WSPR_SWEEP_FILES (files per SNR step, default 10), WSPR_SWEEP_FROM /
// WSPR_SWEEP_TO (dB in 2500 Hz, default -20 / -32), WSPR_BENCH_DIR (work folder, default
// /tmp/corvid_wspr_bench), WSPR_NOISE_SLOTS (slots of pure noise, default 100), WSPR_CROWDED_SLOTS
// (slots per row of the crowded-band table, default 2).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvid/rxbench/files.hpp"
#include "corvid/testing/reference.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/wspr.hpp"
#include "corvid/wspr/wspr.hpp"

namespace fs = std::filesystem;
namespace t = corvid::testing;

namespace {

fs::path work_dir(const std::string& sub) {
  return t::fresh_dir("WSPR_BENCH_DIR", "/tmp/corvid_wspr_bench", sub);
}

std::vector<float> c2_audio(const fs::path& path) {
  auto c2 = t::read_c2(path.string());
  if (!c2) throw std::runtime_error(c2.error());
  return t::c2_to_audio(c2->samples, 1500.0);
}

// The messages wsprd prints for one file, as "CALL GRID POWER" with single spaces.
std::vector<std::string> wsprd_messages(const fs::path& file, const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = options;
  args.push_back(file.filename().string());
  const std::string out = t::run_tool(file.parent_path(), "wsprd", args);
  std::vector<std::string> got;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    // "[label] snr dt freq drift  CALL GRID POWER": the label comes from the file name.
    std::vector<std::string> words;
    size_t w = pos;
    while (w < eol) {
      while (w < eol && out[w] == ' ') ++w;
      const size_t e = std::min(out.find(' ', w), eol);
      if (e > w) words.push_back(out.substr(w, e - w));
      w = e;
    }
    pos = eol + 1;
    if (words.size() >= 7) {
      const size_t n = words.size();
      got.push_back(fmt::format("{} {} {}", words[n - 3], words[n - 2], words[n - 1]));
    }
  }
  return got;
}

std::string text_of(const corvid::wspr::WsprDecode& d) {
  return fmt::format("{} {} {}", d.call, d.grid, d.power);
}

void write_wav16(const fs::path& path, const std::vector<float>& audio, float gain) {
  if (auto r = corvid::rxbench::write_wav(path.string(), 12000, std::span<const float>(audio), gain); !r) {
    throw std::runtime_error(r.error());
  }
}

// The committed reference slot (four signals, -14 to -21 dB). wsprd's CPU time is measured on the
// .c2 file (baseband given) and on the 12 kHz audio as a WAV file (its own mixing included, as in
// ours).
void BM_WsprSlot(benchmark::State& state) {
  const fs::path fixture = fs::path(CORVID_FIXTURES_DIR) / "wspr" / "wsprsim_slot.c2";
  const auto audio = c2_audio(fixture);
  size_t found = 0;
  for (auto _ : state) {
    const auto got = corvid::wspr::decode(audio, 12000, 1500.0);
    found = got.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["decodes"] = static_cast<double>(found);
  if (!t::have_tool("wsprd")) return;
  const auto dir = work_dir("slot");
  fs::copy_file(fixture, dir / "000000_0000.c2");
  write_wav16(dir / "000000_0001.wav", audio, 0.1f);
  for (const auto& [name, file] : {std::pair{"c2", "000000_0000.c2"}, std::pair{"wav", "000000_0001.wav"}}) {
    const double cpu0 = t::children_cpu_seconds();
    const auto ref = wsprd_messages(dir / file);
    state.counters[fmt::format("wsprd_{}_cpu_ms", name)] = (t::children_cpu_seconds() - cpu0) * 1000.0;
    state.counters[fmt::format("wsprd_{}_decodes", name)] = static_cast<double>(ref.size());
  }
}
BENCHMARK(BM_WsprSlot)->Unit(benchmark::kMillisecond)->Iterations(3);

// One message per file at a spread of offsets within +-80 Hz; a file counts when the message is
// decoded. "false" counts other messages (ours), which would be false decodes.
void BM_WsprSensitivity(benchmark::State& state) {
  if (!t::have_tool("wsprsim")) {
    state.SkipWithError("wsprsim not installed (apt-get install wsjtx)");
    return;
  }
  const int files = std::max(1, t::env_int("WSPR_SWEEP_FILES", 10));
  const int from = t::env_int("WSPR_SWEEP_FROM", -20);
  const int to = t::env_int("WSPR_SWEEP_TO", -32);
  const bool wsprd = t::have_tool("wsprd");
  const std::string msg = "K1ABC FN42 37";
  std::vector<std::pair<int, double>> ours, theirs;
  std::string table = fmt::format(
      "\nWSPR sensitivity (wsprsim .c2 files), {} files per step\n  SNR   corvid  false   wsprd   corvid snr\n", files);
  double our_seconds = 0;
  for (auto _ : state) {
    for (int snr = from; snr >= to; --snr) {
      const auto dir = work_dir(fmt::format("snr{}", -snr));
      int ok = 0, wrong = 0, their_ok = 0;
      double snr_sum = 0;
      for (int i = 0; i < files; ++i) {
        const double offset = -80.0 + 160.0 * (i + 0.37) / files;
        const auto name = fmt::format("{:06}_{:04}.c2", -snr, i);
        t::run_tool(dir, "wsprsim", {"-f", fmt::format("{:.2f}", offset), "-s", std::to_string(snr), "-o", name, msg});
        const auto audio = c2_audio(dir / name);
        const auto start = std::chrono::steady_clock::now();
        const auto got = corvid::wspr::decode(audio, 12000, 1500.0);
        our_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool hit = false;
        for (const auto& d : got) {
          const bool right = text_of(d) == msg && std::abs(d.freq - 1500.0 - offset) < 2.0;
          if (right && !hit) snr_sum += d.snr;
          hit |= right;
          wrong += !right;
        }
        ok += hit;
        if (wsprd) {
          const auto ref = wsprd_messages(dir / name);
          their_ok += std::find(ref.begin(), ref.end(), msg) != ref.end();
        }
      }
      const double mine = double(ok) / files;
      ours.emplace_back(snr, mine);
      const double their = double(their_ok) / files;
      if (wsprd) theirs.emplace_back(snr, their);
      table += fmt::format("  {:3}   {:5.2f}  {:5}   {}   {}\n", snr, mine, wrong,
                           wsprd ? fmt::format("{:5.2f}", their) : "  -",
                           ok > 0 ? fmt::format("{:+6.1f}", snr_sum / ok) : "     -");
    }
  }
  table += fmt::format("  50% point: corvid {:.1f} dB, wsprd {:.1f} dB; corvid {:.0f} ms per file\n",
                       t::fifty_percent(ours), t::fifty_percent(theirs),
                       1000.0 * our_seconds / (files * (from - to + 1)));
  std::fputs(table.c_str(), stdout);
  state.counters["corvid_50pct_db"] = t::fifty_percent(ours);
  if (wsprd) state.counters["wsprd_50pct_db"] = t::fifty_percent(theirs);
}
BENCHMARK(BM_WsprSensitivity)->Unit(benchmark::kSecond)->Iterations(1);

// Slots of white noise alone: every decode is a false one.
void BM_WsprNoise(benchmark::State& state) {
  const int slots = std::max(1, t::env_int("WSPR_NOISE_SLOTS", 100));
  size_t decodes = 0;
  for (auto _ : state) {
    for (int i = 0; i < slots; ++i) {
      std::vector<float> audio(static_cast<size_t>(114 * 12000), 0.0f);
      t::add_noise(audio, 12000, 0.0, 0.01, static_cast<uint32_t>(1000 + i));
      decodes += corvid::wspr::decode(audio, 12000, 1500.0).size();
    }
  }
  state.counters["false_decodes"] = static_cast<double>(decodes);
  state.counters["slots"] = slots;
}
BENCHMARK(BM_WsprNoise)->Unit(benchmark::kSecond)->Iterations(1);

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// "CALL GRID POWER" of every signal a make_crowded_slot.py slot holds.
std::set<std::string> slot_truth(const fs::path& txt) {
  std::set<std::string> out;
  std::ifstream in(txt);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string call, grid, power;
    words >> call >> grid >> power;
    out.insert(fmt::format("{} {} {}", call, grid, power));
  }
  return out;
}

// Slots of 0 (noise alone), 1, 12 and 20 signals from testing/fixtures/wspr/make_crowded_slot.py
// (wsprsim's signals a few hertz apart at -28...-12 dB, independent noise per slot). Ours decodes
// the slot as 12 kHz audio; wsprd reads the same audio as a WAV file (its own mixing down included,
// as in ours) and the baseband as .c2. CPU times are per slot: ours the decoding thread's, wsprd's
// its whole process.
void BM_WsprCrowded(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  if (!t::have_tool("wsprsim") || !t::have_tool("python3")) {
    state.SkipWithError("wsprsim or python3 not installed (apt-get install wsjtx python3)");
    return;
  }
  const int slots = std::max(1, t::env_int("WSPR_CROWDED_SLOTS", 2));
  const bool wsprd = t::have_tool("wsprd");
  const fs::path script = fs::path(CORVID_FIXTURES_DIR) / "wspr" / "make_crowded_slot.py";
  const auto dir = work_dir(fmt::format("crowded{}", count));
  int signals = 0, ours = 0, our_false = 0, wav_ok = 0, wav_false = 0, c2_ok = 0;
  double our_cpu = 0, wav_cpu = 0, c2_cpu = 0;
  for (auto _ : state) {
    for (int i = 0; i < slots; ++i) {
      const std::string name = fmt::format("000000_{:04}", i);
      t::run_tool(dir, "python3", {script.string(), std::to_string(count), std::to_string(i + 1), name});
      const auto truth = slot_truth(dir / (name + ".txt"));
      signals += static_cast<int>(truth.size());
      const auto audio = c2_audio(dir / (name + ".c2"));
      const double cpu0 = thread_cpu_seconds();
      const auto got = corvid::wspr::decode(audio, 12000, 1500.0);
      our_cpu += thread_cpu_seconds() - cpu0;
      for (const auto& d : got) (truth.contains(text_of(d)) ? ours : our_false) += 1;
      if (!wsprd) continue;
      write_wav16(dir / (name + ".wav"), audio, 0.1f);
      double c0 = t::children_cpu_seconds();
      for (const auto& m : wsprd_messages(dir / (name + ".wav"))) (truth.contains(m) ? wav_ok : wav_false) += 1;
      wav_cpu += t::children_cpu_seconds() - c0;
      c0 = t::children_cpu_seconds();
      for (const auto& m : wsprd_messages(dir / (name + ".c2"))) c2_ok += truth.contains(m);
      c2_cpu += t::children_cpu_seconds() - c0;
    }
  }
  const double n = slots * static_cast<double>(state.iterations());
  std::fputs(fmt::format("\nWSPR {} signal(s), {} slot(s): corvid {}/{} ({} false) {:.0f} ms per slot; "
                         "wsprd .wav {}/{} ({} false) {:.0f} ms, .c2 {}/{} {:.0f} ms\n",
                         count, slots, ours, signals, our_false, 1000.0 * our_cpu / n, wav_ok, signals,
                         wav_false, 1000.0 * wav_cpu / n, c2_ok, signals, 1000.0 * c2_cpu / n)
                 .c_str(),
             stdout);
  state.counters["decodes"] = ours;
  state.counters["false"] = our_false;
  state.counters["cpu_ms"] = 1000.0 * our_cpu / n;
  if (wsprd) {
    state.counters["wsprd_decodes"] = wav_ok;
    state.counters["wsprd_cpu_ms"] = 1000.0 * wav_cpu / n;
    state.counters["wsprd_c2_cpu_ms"] = 1000.0 * c2_cpu / n;
  }
}
BENCHMARK(BM_WsprCrowded)->Arg(0)->Arg(1)->Arg(12)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
