/*
 * Times the forward transform at lengths 512, 1024 and 8192 on real-valued noise from a fixed
 * seed; the transform overwrites its input, so each round starts with a copy, which is timed too.
 */
#include "corvid/dsp/fft.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

void BM_Fft(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(1);
  std::normal_distribution<float> dist;
  std::vector<corvid::dsp::Complex> input(n);
  for (auto& v : input) v = {dist(rng), 0.0f};
  for (auto _ : state) {
    auto work = input;
    corvid::dsp::fft(work);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Fft)->Arg(512)->Arg(1024)->Arg(8192);

}  // namespace
