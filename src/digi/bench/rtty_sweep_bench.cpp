// RTTY words decoded against SNR, ours beside minimodem's on the same files. Each file is written
// by `minimodem --tx` (so neither decoder hears its own encoder), then white noise is added with a
// fixed seed per file and the result stored as 16-bit WAV; both decoders read that WAV. minimodem
// is told the tones, ours finds them. Without minimodem the sweep is skipped.
//
// Knobs (environment): RTTY_SWEEP_FILES (files per SNR step, default 8), RTTY_SWEEP_FROM /
// RTTY_SWEEP_TO (dB in 2500 Hz, default 10 / -8), RTTY_BENCH_DIR (work folder, default
// /tmp/corvid_rtty_bench), RTTY_SWEEP_SHOW (set: print our text of every file).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvid/digi/rtty.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/reference.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/testing/words.hpp"
#include "bench_audio.hpp"

namespace fs = std::filesystem;
namespace t = corvid::testing;

namespace {

constexpr unsigned kRate = 12000;
// The "RY" run gives both decoders time to find the signal; only the 16 words after it count.
constexpr const char* kPreamble = "RYRYRYRYRYRYRYRYRYRYRYRYRYRY ";
// Letters only, so that the table compares framing alone; BM_RttyOnTheAir below has the figures.
constexpr const char* kWords = "CQ CQ DE DL1ABC DL1ABC PSE K UR NAME HANS QTH BERLIN HW CPY SK 73";

using corvid::digi::bench::wav_samples;
using corvid::testing::words_found;
using corvid::testing::words_of;

std::string corvid_text(const std::vector<float>& audio) {
  corvid::digi::Rtty rtty(kRate);
  std::string text;
  for (std::size_t at = 0; at < audio.size(); at += 1024) {
    const auto n = std::min<std::size_t>(1024, audio.size() - at);
    if (auto r = rtty.push(std::span<const float>(audio).subspan(at, n))) text += r->first;
  }
  return text;
}

struct Tones {
  int mark, space;
};

// One clean minimodem file per tone pair, with a second of silence either side so that both
// decoders hear noise before the carrier and after it.
std::vector<float> minimodem_signal(const fs::path& dir, Tones tones) {
  const std::string text = fmt::format("{}{}\n", kPreamble, kWords);
  const std::string name = fmt::format("clean_{}.wav", tones.mark);
  // run_tool gives the child no standard input, so the shell feeds it the text.
  t::run_tool(dir, "sh", {"-c", fmt::format("printf '%s' '{}' | minimodem --tx -R {} -M {} -S {} -f {} rtty",
                                            text, kRate, tones.mark, tones.space, name)});
  const auto body = wav_samples(dir / name);
  std::vector<float> audio(kRate, 0.0f);
  audio.insert(audio.end(), body.begin(), body.end());
  audio.insert(audio.end(), kRate, 0.0f);
  return audio;
}

void BM_RttySensitivity(benchmark::State& state) {
  if (!t::have_tool("minimodem")) {
    state.SkipWithError("minimodem not installed (apt-get install minimodem)");
    return;
  }
  const int files = std::max(1, t::env_int("RTTY_SWEEP_FILES", 8));
  const int from = t::env_int("RTTY_SWEEP_FROM", 10);
  const int to = t::env_int("RTTY_SWEEP_TO", -8);
  const auto sent = words_of(kWords);
  // minimodem's default pair and three more across the band.
  const std::vector<Tones> pairs = {{1585, 1415}, {2125, 1955}, {1000, 830}, {2400, 2230}};
  std::string table = fmt::format(
      "\nRTTY words decoded (minimodem --tx files, {} words per file, {} files per step)\n"
      "  SNR   corvid  minimodem\n",
      sent.size(), files);
  std::size_t ours_total = 0, theirs_total = 0;
  for (auto _ : state) {
    const auto dir = t::fresh_dir("RTTY_BENCH_DIR", "/tmp/corvid_rtty_bench", "sweep");
    std::vector<std::vector<float>> clean;
    for (const auto& p : pairs) clean.push_back(minimodem_signal(dir, p));
    // The power of the keyed carrier alone, without the silence around it.
    const double power = t::mean_power(std::span<const float>(clean[0]).subspan(kRate, clean[0].size() - 2 * kRate));
    for (int snr = from; snr >= to; --snr) {
      std::size_t ours = 0, theirs = 0;
      for (int i = 0; i < files; ++i) {
        const auto& p = pairs[static_cast<std::size_t>(i) % pairs.size()];
        auto audio = clean[static_cast<std::size_t>(i) % pairs.size()];
        t::add_noise(audio, kRate, snr, power, static_cast<uint32_t>(7000 + 100 * (snr + 50) + i));
        const auto name = fmt::format("snr{}_{}.wav", snr, i);
        // Scaled well below full scale: at -8 dB the noise alone has 2.75 times the carrier's
        // amplitude as its standard deviation, and clipping would help neither decoder.
        if (auto r = corvid::rxbench::write_wav((dir / name).string(), kRate, std::span<const float>(audio), 0.05f); !r) {
          throw std::runtime_error(r.error());
        }
        const auto mine = corvid_text(wav_samples(dir / name));
        if (std::getenv("RTTY_SWEEP_SHOW") != nullptr) fmt::print("{} {}: [{}]\n", snr, i, mine);
        ours += words_found(sent, mine);
        theirs += words_found(sent, t::run_tool(dir, "minimodem", {"--rx", "-q", "-R", std::to_string(kRate), "-M",
                                                                   std::to_string(p.mark), "-S",
                                                                   std::to_string(p.space), "-f", name, "rtty"}));
      }
      ours_total += ours;
      theirs_total += theirs;
      table += fmt::format("  {:+3}   {:3}/{}  {:3}/{}\n", snr, ours, files * sent.size(), theirs,
                           files * sent.size());
    }
  }
  std::fputs(table.c_str(), stdout);
  state.counters["corvid_words"] = static_cast<double>(ours_total);
  state.counters["minimodem_words"] = static_cast<double>(theirs_total);
}
BENCHMARK(BM_RttySensitivity)->Unit(benchmark::kSecond)->Iterations(1);

// Transmissions as heard on the air: a contest exchange and a ragchew with figures (reports,
// serial numbers, times, which minimodem sends relying on unshift-on-space), at the speeds and
// shifts in use. Knobs: RTTY_AIR_FILES (files per step, default 4), RTTY_SWEEP_FROM / _TO.
struct AirCase {
  const char* name;
  const char* baud;
  int mark, space;
  const char* words;
};
constexpr AirCase kAirCases[] = {
    {"contest 45.45/170", "45.45", 2125, 1955,
     "CQ TEST DL1ABC TEST K1XYZ 599 014 014 DL1ABC TU 73 DL1ABC TEST DL1ABC 599 015 TU"},
    {"ragchew 45.45/170", "45.45", 1585, 1415,
     "K1XYZ DE DL1ABC GM OM UR RST 579 579 QTH BERLIN TEMP 12 C AT 0930 UTC PWR 100 W 73"},
    {"ragchew 50/450", "50", 1900, 1450,
     "K1XYZ DE DL1ABC GM OM UR RST 579 579 QTH BERLIN TEMP 12 C AT 0930 UTC PWR 100 W 73"},
    {"weather 75/850", "75", 2125, 1275,
     "ZCZC WX 1200 UTC WIND 270 15KT VIS 10KM QNH 1013 TEMP 12 DEW 08 NOSIG 1500 UTC NNNN"},
};

void BM_RttyOnTheAir(benchmark::State& state) {
  if (!t::have_tool("minimodem")) {
    state.SkipWithError("minimodem not installed (apt-get install minimodem)");
    return;
  }
  const int files = std::max(1, t::env_int("RTTY_AIR_FILES", 4));
  const int from = t::env_int("RTTY_SWEEP_FROM", 10);
  const int to = t::env_int("RTTY_SWEEP_TO", -8);
  std::string table = fmt::format("\nRTTY words decoded on the air ({} files per step), corvid / minimodem\n  SNR", files);
  for (const auto& c : kAirCases) table += fmt::format("  {:>20}", c.name);
  table += "\n";
  std::size_t ours_total = 0, theirs_total = 0;
  for (auto _ : state) {
    const auto dir = t::fresh_dir("RTTY_BENCH_DIR", "/tmp/corvid_rtty_bench", "air");
    std::vector<std::vector<float>> clean;
    for (const auto& c : kAirCases) {
      const std::string name = fmt::format("clean_{}_{}.wav", c.baud, c.mark);
      t::run_tool(dir, "sh", {"-c", fmt::format("printf '%s\\n' '{}' | minimodem --tx -R {} -M {} -S {} --baudot "
                                                "--stopbits 1.5 -f {} {}",
                                                c.words, kRate, c.mark, c.space, name, c.baud)});
      const auto body = wav_samples(dir / name);
      std::vector<float> audio(kRate, 0.0f);
      audio.insert(audio.end(), body.begin(), body.end());
      audio.insert(audio.end(), kRate, 0.0f);
      clean.push_back(std::move(audio));
    }
    for (int snr = from; snr >= to; snr -= 2) {
      table += fmt::format("  {:+3}", snr);
      for (std::size_t k = 0; k < std::size(kAirCases); ++k) {
        const auto& c = kAirCases[k];
        const auto sent = words_of(c.words);
        const double power = t::mean_power(std::span<const float>(clean[k]).subspan(kRate, clean[k].size() - 2 * kRate));
        std::size_t ours = 0, theirs = 0;
        for (int i = 0; i < files; ++i) {
          auto audio = clean[k];
          t::add_noise(audio, kRate, snr, power, static_cast<uint32_t>(9000 + 100 * (snr + 50) + 10 * k + i));
          const auto name = fmt::format("air{}_{}_{}.wav", k, snr, i);
          if (auto r = corvid::rxbench::write_wav((dir / name).string(), kRate, std::span<const float>(audio), 0.05f); !r) {
            throw std::runtime_error(r.error());
          }
          const auto mine = corvid_text(wav_samples(dir / name));
          if (std::getenv("RTTY_SWEEP_SHOW") != nullptr) fmt::print("{} {} {}: [{}]\n", c.name, snr, i, mine);
          ours += words_found(sent, mine);
          theirs += words_found(sent, t::run_tool(dir, "minimodem", {"--rx", "-q", "-R", std::to_string(kRate), "-M",
                                                                     std::to_string(c.mark), "-S", std::to_string(c.space),
                                                                     "--baudot", "-f", name, c.baud}));
        }
        ours_total += ours;
        theirs_total += theirs;
        table += fmt::format("  {:>9}/{:<3} {:>3}/{:<3}", ours, files * sent.size(), theirs, files * sent.size());
      }
      table += "\n";
    }
  }
  std::fputs(table.c_str(), stdout);
  state.counters["corvid_words"] = static_cast<double>(ours_total);
  state.counters["minimodem_words"] = static_cast<double>(theirs_total);
}
BENCHMARK(BM_RttyOnTheAir)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
