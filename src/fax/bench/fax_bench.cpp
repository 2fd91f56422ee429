#include "corvid/fax/fax.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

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

// The same as a multiple of real time at the sample rate given: 5 s of start tone, 10 s of
// phasing, 20 chart rows, stop tone. The work per second of audio should grow no faster than the
// rate (the phasing-pulse search once took a pass over 50 ms of history per sample).
void BM_FaxAtRate(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  corvid::testing::FaxTxOptions opt;
  opt.phasing_s = 10.0;
  opt.stop_tone_s = 3.0;
  opt.black_after_s = 1.0;
  auto audio = corvid::testing::fax_transmit(corvid::testing::fax_test_chart(20), rate, opt);
  corvid::testing::add_noise(audio, rate, 20.0, 1);
  std::size_t lines = 0;
  for (auto _ : state) {
    corvid::fax::Fax rx(rate);
    const auto events = corvid::testing::push_in_blocks(rx, audio, 1024);
    lines = static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                   [](const auto& e) { return e.template as<corvid::sstv::SstvEvent::Line>(); }));
  }
  const double seconds = double(audio.size()) / rate;
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FaxAtRate)->Arg(12000)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);

}  // namespace
