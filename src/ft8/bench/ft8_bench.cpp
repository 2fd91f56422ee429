#include <benchmark/benchmark.h>

#include "corvid/ft8/ft8.hpp"
#include "corvid/testing/ft8.hpp"

static void BM_Ft8DecodeSlot(benchmark::State& state) {
  std::vector<corvid::testing::Ft8Signal> sigs;
  for (int i = 0; i < 30; ++i) sigs.push_back({"CQ K1ABC FN42", 300.0 + 85.0 * i, 0.1 * (i % 5), -10.0 - i % 8});
  auto audio = corvid::testing::ft8_slot(corvid::ft8::Protocol::Ft8, sigs, 1);
  for (auto _ : state) benchmark::DoNotOptimize(corvid::ft8::decode(audio, 12000, false));
}
BENCHMARK(BM_Ft8DecodeSlot)->Unit(benchmark::kMillisecond);
