// CW words decoded per speed and SNR, ours beside multimon-ng's MORSE_CW on the same files. Each
// file is written by ebook2cw (Ogg Vorbis, decoded back by sox), then white noise is added with a
// fixed seed and the result stored as 16-bit WAV; both decoders read that WAV. multimon-ng is told
// the dot length, ours searches the whole band and finds the speed. Without ebook2cw and sox the
// sweep is skipped, without multimon-ng its column is empty.
//
// Knobs (environment): CW_BENCH_DIR (work folder, default /tmp/corvid_cw_bench), CW_SWEEP_SHOW
// (set: print our text of every file).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvid/digi/cw.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/reference.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/words.hpp"
#include "bench_audio.hpp"

namespace fs = std::filesystem;
namespace t = corvid::testing;

namespace {

constexpr unsigned kRate = 8000;
constexpr const char* kWords = "CQ CQ DE DL1ABC DL1ABC PSE K UR RST 599 5NN NAME HANS QTH BERLIN 73";
constexpr int kSpeeds[] = {5, 10, 15, 20, 25, 30, 35, 40, 50};
// dB in 2500 Hz; 99 stands for no noise.
constexpr int kSnrs[] = {99, 10, 5, 0, -5};

using corvid::digi::bench::wav_samples;
using corvid::testing::words_found;
using corvid::testing::words_of;

std::string corvid_text(const std::vector<float>& audio) {
  corvid::digi::Cw cw(kRate, 100.0f, float(kRate) / 2.0f);
  std::string text;
  for (std::size_t at = 0; at < audio.size(); at += 1024) {
    const auto n = std::min<std::size_t>(1024, audio.size() - at);
    if (auto r = cw.push(std::span<const float>(audio).subspan(at, n))) text += r->first;
  }
  return text;
}

// The carrier's power while the key is down: the 90th percentile of 4 ms block powers.
double key_down_power(const std::vector<float>& audio) {
  constexpr std::size_t kBlock = kRate / 250;
  std::vector<double> blocks;
  for (std::size_t at = 0; at + kBlock <= audio.size(); at += kBlock) {
    blocks.push_back(t::mean_power(std::span<const float>(audio).subspan(at, kBlock)));
  }
  const auto k = blocks.size() * 9 / 10;
  std::nth_element(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(k), blocks.end());
  return blocks[k];
}

void BM_CwSpeeds(benchmark::State& state) {
  if (!t::have_tool("ebook2cw") || !t::have_tool("sox")) {
    state.SkipWithError("ebook2cw or sox not installed (apt-get install ebook2cw sox libsox-fmt-all)");
    return;
  }
  const bool multimon = t::have_tool("multimon-ng");
  const auto sent = words_of(kWords);
  std::string table = fmt::format("\nCW words decoded of {} (ebook2cw, 700 Hz), corvid / multimon-ng\n  wpm", sent.size());
  for (int snr : kSnrs) table += snr == 99 ? fmt::format("  {:>9}", "clean") : fmt::format("  {:>+6} dB", snr);
  table += "\n";
  std::size_t ours_total = 0;
  for (auto _ : state) {
    const auto dir = t::fresh_dir("CW_BENCH_DIR", "/tmp/corvid_cw_bench", "speeds");
    for (int wpm : kSpeeds) {
      const auto base = fmt::format("cw{}", wpm);
      t::run_tool(dir, "sh", {"-c", fmt::format("printf '%s\\n' '{}' > {}.txt && HOME=. ebook2cw -O -s {} -w {} -f 700 "
                                                "-o {} {}.txt >/dev/null && sox {}0000.ogg -r {} -b 16 -c 1 {}.wav",
                                                kWords, base, kRate, wpm, base, base, base, kRate, base)});
      auto clean = wav_samples(dir / (base + ".wav"));
      clean.resize(clean.size() + kRate, 0.0f);
      const double power = key_down_power(clean);
      table += fmt::format("  {:3}", wpm);
      for (int snr : kSnrs) {
        auto audio = clean;
        if (snr != 99) t::add_noise(audio, kRate, snr, power, static_cast<uint32_t>(500 + wpm * 10 + snr));
        const auto name = fmt::format("{}_{}.wav", base, snr);
        if (auto r = corvid::rxbench::write_wav((dir / name).string(), kRate, std::span<const float>(audio), 0.3f); !r) {
          throw std::runtime_error(r.error());
        }
        const auto mine = corvid_text(wav_samples(dir / name));
        if (std::getenv("CW_SWEEP_SHOW") != nullptr) fmt::print("{} wpm {} dB: [{}]\n", wpm, snr, mine);
        const auto ours = words_found(sent, mine);
        ours_total += ours;
        std::string theirs = "-";
        if (multimon) {
          const auto dot = std::to_string(1200 / wpm);
          theirs = std::to_string(words_found(
              sent, t::run_tool(dir, "multimon-ng", {"-q", "-t", "wav", "-a", "MORSE_CW", "-d", dot, "-g", dot, name})));
        }
        table += fmt::format("  {:>4}/{:<4}", ours, theirs);
      }
      table += "\n";
    }
  }
  std::fputs(table.c_str(), stdout);
  state.counters["corvid_words"] = static_cast<double>(ours_total);
}
BENCHMARK(BM_CwSpeeds)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
