#include "corvid/sstv/sstv.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/reference.hpp"
#include "corvid/testing/signal.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace ct = corvid::testing;
using corvid::sstv::SstvEvent;

// Decoding speed as a multiple of real time ("x_realtime") on a Martin 1 picture at 12 kHz.
void BM_SstvMartin1(benchmark::State& state) {
  constexpr double rate = 12000.0;
  auto audio = ct::sstv_transmit("Martin 1", ct::sstv_test_card(320, 256), rate);
  ct::add_noise(audio, rate, 15.0, 1);
  for (auto _ : state) {
    corvid::sstv::Sstv rx(12000);
    const auto events = ct::push_in_blocks(rx, audio, 1024);
    benchmark::DoNotOptimize(events.size());
  }
  const double seconds = double(audio.size()) / rate;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SstvMartin1)->Unit(benchmark::kMillisecond);

// Pictures per mode against SNR (2500 Hz): whether the picture starts with the right mode, and how
// many of its rows arrive, and how close they are to the sent picture. SSTV_SWEEP_SNRS lists the steps (dB,
// comma separated, default 30,20,15,10,5,0). A picture that restarts itself shows "+n" (its extra starts)
// and counts in "restarts".
void BM_SstvSensitivity(benchmark::State& state) {
  constexpr double rate = 12000.0;
  const char* given = std::getenv("SSTV_SWEEP_SNRS");
  const std::string steps = given ? given : "30,20,15,10,5,0";
  std::vector<int> snrs;
  for (size_t at = 0; at < steps.size();) {
    const size_t comma = std::min(steps.find(',', at), steps.size());
    snrs.push_back(std::stoi(steps.substr(at, comma - at)));
    at = comma + 1;
  }
  std::string table = "\nSSTV pictures against SNR: rows received of the picture's rows / mean pixel error "
      "(0..255, missing rows 255; - : no start)\n  mode      ";
  for (int snr : snrs) table += fmt::format(" {:>11}", fmt::format("{} dB", snr));
  table += "\n";
  int started_at_10 = 0;
  int restarts = 0;
  for (auto _ : state) {
    uint32_t seed = 11;
    for (const auto& m : ct::sstv_mode_timings()) {
      table += fmt::format("  {:<10}", m.name);
      const auto card = ct::sstv_test_card(m.width, m.height);
      const auto clean = ct::sstv_transmit(m.name, card, rate);
      for (int snr : snrs) {
        auto audio = clean;
        ct::add_noise(audio, rate, snr, seed++);
        corvid::sstv::Sstv rx(12000);
        bool started = false;
        int starts = 0;
        uint32_t rows = 0;
        // Mean absolute difference per colour value against the sent picture; rows not received
        // count as fully wrong (255).
        double error = 255.0 * 3.0 * card.width * card.height;
        for (const auto& e : ct::push_in_blocks(rx, audio, 4096)) {
          if (const auto* s = e.as<SstvEvent::Start>()) {
            started |= s->mode == m.name;
            ++starts;
          }
          if (const auto* d = e.as<SstvEvent::Done>()) rows = d->rows;
          if (const auto* l = e.as<SstvEvent::Line>(); l && l->y < card.height && l->rgb.size() == 3 * card.width) {
            const uint8_t* want = card.rgb.data() + 3 * std::size_t(l->y) * card.width;
            for (std::size_t k = 0; k < l->rgb.size(); ++k) error += std::abs(int(l->rgb[k]) - int(want[k])) - 255.0;
          }
        }
        error /= 3.0 * card.width * card.height;
        if (snr == 10 && started) ++started_at_10;
        const std::string extra = starts > 1 ? fmt::format("+{}", starts - 1) : "";
        restarts += std::max(starts - 1, 0);
        table += fmt::format(" {:>11}", started ? fmt::format("{}/{:.0f}{}", rows, error, extra) : "-");
      }
      table += fmt::format("  of {}\n", m.height);
    }
  }
  std::fputs(table.c_str(), stdout);
  state.counters["started_at_10db"] = started_at_10;
  state.counters["restarts"] = restarts;
}
BENCHMARK(BM_SstvSensitivity)->Unit(benchmark::kSecond)->Iterations(1);

// Pure noise: every start is a false one. SSTV_NOISE_MINUTES sets the length (default 10).
void BM_SstvNoise(benchmark::State& state) {
  constexpr double rate = 12000.0;
  const int minutes = ct::env_int("SSTV_NOISE_MINUTES", 10);
  size_t starts = 0;
  for (auto _ : state) {
    corvid::sstv::Sstv rx(12000);
    for (int minute = 0; minute < minutes; ++minute) {
      std::vector<float> audio(static_cast<size_t>(60 * rate), 0.0f);
      ct::add_noise(audio, rate, 0.0, 0.125, static_cast<uint32_t>(100 + minute));
      for (const auto& e : ct::push_in_blocks(rx, audio, 4096)) starts += e.as<SstvEvent::Start>() != nullptr;
    }
  }
  state.counters["false_starts"] = static_cast<double>(starts);
  state.counters["minutes"] = minutes;
}
BENCHMARK(BM_SstvNoise)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
