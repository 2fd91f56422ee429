#include "corvid/sstv/sstv.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"

#include <benchmark/benchmark.h>

namespace {

// Decoding speed as a multiple of real time ("x_realtime") on a Martin 1 picture at 12 kHz.
void BM_SstvMartin1(benchmark::State& state) {
  constexpr double rate = 12000.0;
  auto audio = corvid::testing::sstv_transmit("Martin 1", corvid::testing::sstv_test_card(320, 256), rate);
  corvid::testing::add_noise(audio, rate, 15.0, 1);
  for (auto _ : state) {
    corvid::sstv::Sstv rx(12000);
    const auto events = corvid::testing::push_in_blocks(rx, audio, 1024);
    benchmark::DoNotOptimize(events.size());
  }
  const double seconds = double(audio.size()) / rate;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SstvMartin1)->Unit(benchmark::kMillisecond);

}  // namespace
