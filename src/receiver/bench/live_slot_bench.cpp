// One crowded live FT8 slot (ft8sim_crowd80.wav, 80 signals) through an audio chain: the early pass
// 0.3 s before the slot ends, and the complete pass once the last 0.3 s have come. The complete
// pass either picks up from what the early one found (as a receiver decodes) or, for comparison,
// decodes the whole slot again. CPU time is the process's, both passes and the chain together.
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/util/clock.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace corvid::receiver;

constexpr double kSlotStart = 1'699'999'920.0;  // a whole multiple of 15 s
constexpr double kEarly = 14.7;

const std::vector<float>& crowded_slot() {
  static const std::vector<float> samples = [] {
    const auto bytes = corvid::rxbench::read_file(CORVID_FIXTURES_DIR "/ft8/ft8sim_crowd80.wav");
    return corvid::rxbench::read_wav(bytes.value()).value().samples;
  }();
  return samples;
}

void BM_CrowdedLiveSlot(benchmark::State& state) {
  const bool pick_up = state.range(0) != 0;
  const std::vector<float>& slot = crowded_slot();
  const auto early_samples = static_cast<std::size_t>(kEarly * 12000);
  StartParams params;
  params.freq_khz = 14074.0;
  params.decoders = {"ft8"};
  params.audio = false;
  std::atomic<std::size_t> delivered = 0;
  for (auto _ : state) {
    SlotDecoders decoders;
    if (!pick_up) {
      decoders.ft8 = [calls = std::make_shared<corvid::ft8::CallTable>()](
                         std::span<const float> samples, uint32_t rate, bool ft4, const corvid::ft8::EarlierPass*,
                         corvid::ft8::SlotRemainder* left) {
        return corvid::ft8::decode_with_calls(samples, rate, ft4, *calls, corvid::ft8::Depth::Deep, left);
      };
    }
    auto clock = std::make_shared<corvid::util::ManualClock>(kSlotStart + kEarly);
    auto tracker = std::make_shared<SlotTracker>();
    AudioChain chain(nullptr, std::make_shared<SharedStatus>(), params,
                     make_decode_callback([&delivered](RxDecode) { delivered.fetch_add(1); }), nullptr, clock,
                     std::move(decoders), tracker);
    chain.push(std::span(slot).first(early_samples), false, 0.0f);
    chain.tick();
    clock->advance_seconds(15.0 - kEarly);
    chain.push(std::span(slot).subspan(early_samples), false, 0.0f);
    chain.tick();
    tracker->wait_idle(std::chrono::minutes(10));
  }
  state.counters["decodes"] = double(delivered.load()) / double(state.iterations());
}
BENCHMARK(BM_CrowdedLiveSlot)
    ->ArgName("pick_up")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
