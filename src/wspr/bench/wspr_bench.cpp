#include "corvid/testing/signal.hpp"
#include "corvid/testing/wspr.hpp"
#include "corvid/wspr/wspr.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_WsprSlot(benchmark::State& state) {
  std::vector<float> audio(114 * 12000, 0.0f);
  corvid::testing::add_wspr(audio, 12000, {"K1ABC", "FN42", 37, 1500.0, 1.0, 0.0, 0.05});
  corvid::testing::add_wspr(audio, 12000, {"G4XYZ", "IO91", 30, 1460.0, 1.0, 1.0, 0.05});
  corvid::testing::add_noise(audio, 12000, -20.0, 0.05 * 0.05 / 2, 1);
  size_t found = 0;
  for (auto _ : state) {
    const auto got = corvid::wspr::decode(audio, 12000, 1500.0);
    found = got.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["decodes"] = static_cast<double>(found);
}
BENCHMARK(BM_WsprSlot)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
