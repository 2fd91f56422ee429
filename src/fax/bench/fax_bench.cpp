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
    std::size_t events = 0;
    for (std::size_t at = 0; at < audio.size(); at += 1024) {
      const auto n = std::min<std::size_t>(1024, audio.size() - at);
      events += rx.push(std::span<const float>(audio.data() + at, n)).size();
    }
    benchmark::DoNotOptimize(events);
  }
  const double seconds = double(audio.size()) / rate;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Fax120)->Unit(benchmark::kMillisecond);

}  // namespace
