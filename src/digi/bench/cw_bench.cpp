#include "bench_audio.hpp"
#include "corvid/digi/cw.hpp"
#include "corvid/testing/digi_signals.hpp"

namespace {

using namespace corvid::digi;

void BM_CwTenMinutes(benchmark::State& state) {
  // The passband of a live CW receiver is usually a few hundred Hz; the wide one costs the search
  // 25 times more bins.
  const float high = static_cast<float>(state.range(0));
  static const auto audio = bench::ten_minutes([] {
    return corvid::testing::cw_signal("CQ CQ DE DL1ABC DL1ABC PSE K ", bench::kRate,
                                      {.tone_hz = 600, .noise = corvid::testing::Noise{10.0, 1}});
  });
  bench::run(state, audio, [&] { return Cw(bench::kRate, 300.0f, high); });
}
BENCHMARK(BM_CwTenMinutes)->Arg(700)->Arg(2700)->Unit(benchmark::kMillisecond);

}  // namespace
