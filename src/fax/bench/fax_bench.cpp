#include "corvid/fax/fax.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"

#include <benchmark/benchmark.h>

namespace {

// Decoding speed as a multiple of real time ("x_realtime") on a 120 lpm chart at 12 kHz, start
// tone, phasing, 60 rows and stop tone included.
void BM_Fax120(benchmark::State& state) {
  constexpr double rate = 12000.0;
  auto audio = corvid::testing::fax_transmit(corvid::testing::fax_test_chart(60), rate);
  corvid::testing::add_noise(audio, rate, 20.0, 1);
  for (auto _ : state) {
    corvid::fax::Fax rx(12000);
    const auto events = corvid::testing::push_in_blocks(rx, audio, 1024);
    benchmark::DoNotOptimize(events.size());
  }
  const double seconds = double(audio.size()) / rate;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Fax120)->Unit(benchmark::kMillisecond);

}  // namespace
