// FT8/FT4 decoder benchmarks: speed on a crowded slot, and sensitivity against the reference
// decoder (jt9) on the reference simulator's files when the wsjtx tools are installed.
//
// Knobs (environment): FT8_SWEEP_FILES (files per SNR step, default 20), FT8_SWEEP_FROM /
// FT8_SWEEP_TO (dB, default -10 / -24), FT8_BENCH_DIR (work folder, default /tmp/corvid_ft8_bench).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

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
#include <vector>

#include "corvid/ft8/encode.hpp"
#include "corvid/ft8/ft8.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/ft8.hpp"
#include "corvid/testing/reference.hpp"

namespace fs = std::filesystem;
using corvid::ft8::Protocol;

namespace {

using corvid::testing::children_cpu_seconds;
using corvid::testing::env_int;
using corvid::testing::fifty_percent;
using corvid::testing::have_tool;
using corvid::testing::run_tool;

fs::path work_dir(const std::string& sub) {
  return corvid::testing::fresh_dir("FT8_BENCH_DIR", "/tmp/corvid_ft8_bench", sub);
}

std::vector<fs::path> wav_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".wav") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

void write_wav16(const fs::path& path, const std::vector<float>& audio, uint32_t rate) {
  std::vector<int16_t> pcm(audio.size());
  for (size_t i = 0; i < audio.size(); ++i) pcm[i] = int16_t(std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f));
  if (auto r = corvid::rxbench::write_wav(path.string(), rate, std::span<const int16_t>(pcm)); !r)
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

// `seconds` gets the CPU time jt9 used (the machine may be shared, so wall time says little).
std::map<std::string, std::vector<std::string>> jt9_decodes(const fs::path& dir, bool ft4, double* seconds) {
  const double cpu0 = children_cpu_seconds();
  const std::vector<fs::path> files = wav_files(dir);
  std::vector<std::string> args = {ft4 ? "-5" : "-8", "-d", "3"};
  for (const auto& f : files) args.push_back(f.filename().string());
  const std::string out = run_tool(dir, "jt9", args);
  if (seconds) *seconds = children_cpu_seconds() - cpu0;
  std::map<std::string, std::vector<std::string>> got;
  // jt9 prints decodes file by file, each block ending with "<DecodeFinished>".
  size_t file = 0;
  size_t pos = 0;
  while (pos < out.size() && file < files.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.starts_with("<DecodeFinished>")) {
      ++file;
      continue;
    }
    // "hhmmss snr dt freq ~  TEXT"
    auto tilde = line.find(" ~ ");
    if (tilde == std::string::npos) tilde = line.find(" + ");
    if (tilde == std::string::npos) continue;
    std::string text = line.substr(tilde + 3);
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    auto end = text.find("  ");
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    got[files[file].stem().string()].push_back(text);
  }
  return got;
}

// Crowded slot: `n` messages spread over the band with overlapping frequencies and times.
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

void BM_DecodeCrowdedSlot(benchmark::State& state, Protocol protocol) {
  const auto sigs = crowd(30, protocol, 11);
  const auto audio = corvid::testing::ft8_slot(protocol, sigs, 5);
  size_t found = 0;
  for (auto _ : state) {
    auto got = corvid::ft8::decode(audio, 12000, protocol == Protocol::Ft4);
    found = 0;
    for (const auto& s : sigs)
      for (const auto& d : got) found += d.text == s.text;
    benchmark::DoNotOptimize(got);
  }
  state.counters["decoded"] = double(found);
  if (std::getenv("FT8_BENCH_VERBOSE")) {
    auto got = corvid::ft8::decode(audio, 12000, protocol == Protocol::Ft4);
    for (const auto& s : sigs) {
      bool hit = false;
      for (const auto& d : got) hit |= d.text == s.text;
      std::fputs(fmt::format("{} {:7.1f} Hz {:+5.2f} s {:+5.1f} dB  {}\n", hit ? "  " : "!!", s.freq_hz, s.dt, s.snr_db,
                             s.text).c_str(), stdout);
    }
    for (const auto& d : got) std::fputs(fmt::format("   got {:7.1f} {:+5.2f} {:+5.1f}  {}\n", d.freq, d.dt, d.snr, d.text).c_str(), stdout);
  }
  state.counters["signals"] = double(sigs.size());
  if (have_tool("jt9")) {
    auto dir = work_dir(protocol == Protocol::Ft8 ? "crowd8" : "crowd4");
    write_wav16(dir / "000000_000001.wav", audio, 12000);
    double secs = 0;
    auto ref = jt9_decodes(dir, protocol == Protocol::Ft4, &secs);
    size_t jt9_found = 0;
    for (const auto& s : sigs)
      for (const auto& t : ref["000000_000001"]) jt9_found += t == s.text;
    state.counters["jt9_decoded"] = double(jt9_found);
    state.counters["jt9_cpu_ms"] = secs * 1000.0;
  }
}
BENCHMARK_CAPTURE(BM_DecodeCrowdedSlot, ft8, Protocol::Ft8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_DecodeCrowdedSlot, ft4, Protocol::Ft4)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decode rate against SNR on reference-simulator files (FT8), or on our encoder's files checked by
// jt9 (FT4, whose multi-signal simulator wants an input format of its own).
void BM_Sensitivity(benchmark::State& state, Protocol protocol) {
  const bool ft4 = protocol == Protocol::Ft4;
  if (!ft4 && !have_tool("ft8sim")) {
    state.SkipWithError("ft8sim not installed (apt-get install wsjtx)");
    return;
  }
  const int files = env_int("FT8_SWEEP_FILES", 20);
  const int from = env_int("FT8_SWEEP_FROM", -10), to = env_int("FT8_SWEEP_TO", -24);
  const bool jt9 = have_tool("jt9");
  const std::string msg = "K1ABC W9XYZ EN37";
  std::vector<std::pair<int, double>> ours, theirs;
  std::string table = fmt::format("\n{} sensitivity, {} files per step\n  SNR   corvid   jt9\n", ft4 ? "FT4" : "FT8", files);
  for (auto _ : state) {
    for (int snr = from; snr >= to; --snr) {
      auto dir = work_dir(fmt::format("{}_{}", ft4 ? "ft4" : "ft8", -snr));
      if (!ft4) {
        run_tool(dir, "ft8sim", {msg, "1500.0", "0.0", "0.0", "0.0", std::to_string(files), std::to_string(snr)});
      } else {
        for (int i = 0; i < files; ++i) {
          auto audio = corvid::testing::ft8_slot(protocol, {{msg, 1500.0 + 7.0 * i, 0.02 * (i % 5), double(snr)}},
                                                 uint32_t(1000 * -snr + i));
          write_wav16(dir / fmt::format("000000_{:06}.wav", i + 1), audio, 12000);
        }
      }
      int ok = 0, n = 0;
      for (const auto& path : wav_files(dir)) {
        ++n;
        uint32_t rate = 12000;
        auto audio = read_wav16(path, rate);
        for (const auto& d : corvid::ft8::decode(audio, rate, ft4)) ok += d.text == msg;
      }
      double their = std::nan("");
      if (jt9) {
        auto ref = jt9_decodes(dir, ft4, nullptr);
        int hit = 0;
        for (const auto& [file, texts] : ref)
          for (const auto& t : texts) hit += t == msg;
        their = n ? double(hit) / n : 0.0;
        theirs.emplace_back(snr, their);
      }
      const double mine = n ? double(ok) / n : 0.0;
      ours.emplace_back(snr, mine);
      table += fmt::format("  {:3}   {:5.2f}   {}\n", snr, mine, jt9 ? fmt::format("{:5.2f}", their) : "  -");
    }
  }
  table += fmt::format("  50% point: corvid {:.1f} dB, jt9 {:.1f} dB\n", fifty_percent(ours), fifty_percent(theirs));
  std::fputs(table.c_str(), stdout);
  state.counters["corvid_50pct_db"] = fifty_percent(ours);
  if (jt9) state.counters["jt9_50pct_db"] = fifty_percent(theirs);
}
BENCHMARK_CAPTURE(BM_Sensitivity, ft8, Protocol::Ft8)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Sensitivity, ft4, Protocol::Ft4)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
