/*
 * Times the PSK31 decoder on a short noisy synthetic signal repeated to ten minutes.
 */
#include "bench_audio.hpp"
#include "corvid/digi/psk31.hpp"
#include "corvid/testing/digi_signals.hpp"

namespace {

using namespace corvid::digi;

void BM_Psk31TenMinutes(benchmark::State& state) {
  // Static, so the signal is built once though the library may call this function repeatedly.
  static const auto audio = bench::ten_minutes([] {
    return corvid::testing::psk31_signal("cq cq de dl1abc dl1abc pse k ", bench::kRate,
                                         {.lead_s = 1.0, .noise = corvid::testing::Noise{5.0, 3}});
  });
  bench::run(state, audio, [] { return Psk31(bench::kRate); });
}
BENCHMARK(BM_Psk31TenMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
