#include "corvid/classify/classifier.hpp"
#include "corvid/testing/mode_signals.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/util/clock.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// One analysis of a busy 12 kHz passband (keyed tone, FSK pair, PSK31, two carriers so that the
// WSPR test runs, noise); the clock moves a second between calls so every call analyses.
void BM_ClassifierAnalysis(benchmark::State& state) {
  using namespace corvid;
  constexpr uint32_t kRate = 12000;
  std::vector<float> audio = testing::morse_like(kRate, 600, 2.0, 20, 0.2, 1);
  testing::mix_into(audio, testing::fsk_like(kRate, 1200, 170, 45.45, 2.0, 0.2, 2));
  testing::mix_into(audio, testing::bpsk31_like(kRate, 1800, 2.0, 0.2, 3));
  const std::vector<int> steady(4, 0);
  testing::mix_into(audio, testing::mfsk(kRate, 2200, 1.0, 0.5, steady, 0.1));
  testing::mix_into(audio, testing::mfsk(kRate, 2500, 1.0, 0.5, steady, 0.1));
  testing::add_noise(audio, kRate, 20.0, 5);

  auto clock = std::make_shared<util::ManualClock>(1765800000.0);
  auto classifier = *classify::Classifier::create(kRate, clock);
  classifier.push(audio);
  for (auto _ : state) {
    clock->advance_seconds(1.0);
    auto detection = classifier.maybe_run("usb", 300, 2700);
    benchmark::DoNotOptimize(detection);
  }
}
BENCHMARK(BM_ClassifierAnalysis)->Unit(benchmark::kMillisecond);

// The per-block cost the audio chain pays between analyses.
void BM_ClassifierPush(benchmark::State& state) {
  using namespace corvid;
  auto classifier = *classify::Classifier::create(12000, std::make_shared<util::ManualClock>(0.0));
  std::vector<float> block(1200, 0.1f);
  for (auto _ : state) {
    classifier.push(block);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(block.size()));
}
BENCHMARK(BM_ClassifierPush);

}  // namespace
