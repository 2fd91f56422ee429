/*
 * Times the RTTY decoder on a short noisy synthetic signal repeated to ten minutes.
 */
#include "bench_audio.hpp"
#include "corvid/digi/rtty.hpp"
#include "corvid/testing/digi_signals.hpp"

namespace {

using namespace corvid::digi;

void BM_RttyTenMinutes(benchmark::State& state) {
  static const auto audio = bench::ten_minutes([] {
    return corvid::testing::rtty_signal("RYRYRY CQ CQ DE DL1ABC DL1ABC UR 599 599 K ", bench::kRate,
                                        {.noise = corvid::testing::Noise{10.0, 2}});
  });
  // The decoder is constructed inside the timed loop, so its set-up cost counts too.
  bench::run(state, audio, [] { return Rtty(bench::kRate); });
}
BENCHMARK(BM_RttyTenMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
