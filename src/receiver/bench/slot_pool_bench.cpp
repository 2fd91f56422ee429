// Many receivers whose FT8 slots end at the same moment, as on a station that listens to K
// receivers at once: every chain hands over the same crowded slot (ft8sim_crowded.wav, 15 signals)
// and the time is that of the last decode delivered, on the shared pool of slot workers (as many
// as the cores). With decodes that run in parallel it grows far slower than K times one decode.
#include "corvid/receiver/audio_chain.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/util/clock.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace corvid::receiver;

constexpr double kSlotStart = 1'699'999'920.0;  // a whole multiple of 15 s

const std::vector<float>& crowded_slot() {
  static const std::vector<float> samples = [] {
    const auto bytes = corvid::rxbench::read_file(CORVID_FIXTURES_DIR "/ft8/ft8sim_crowded.wav");
    auto wav = corvid::rxbench::read_wav(bytes.value()).value();
    wav.samples.resize(static_cast<std::size_t>(14.7 * 12000));  // what arrives by the hand-over
    return wav.samples;
  }();
  return samples;
}

void BM_SlotsOfManyReceivers(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  const std::vector<float>& slot = crowded_slot();
  StartParams params;
  params.freq_khz = 14074.0;
  params.decoders = {"ft8"};
  params.audio = false;
  std::atomic<std::size_t> decodes = 0;
  for (auto _ : state) {
    auto clock = std::make_shared<corvid::util::ManualClock>(kSlotStart);
    std::vector<SlotTrackerHandle> trackers;
    std::vector<AudioChain> chains;
    clock->advance_seconds(14.7);  // the slot's audio has come by now
    for (std::size_t i = 0; i < receivers; ++i) {
      trackers.push_back(std::make_shared<SlotTracker>());
      chains.emplace_back(nullptr, std::make_shared<SharedStatus>(), params,
                          make_decode_callback([&decodes](RxDecode) { decodes.fetch_add(1); }), nullptr, clock,
                          SlotDecoders{}, trackers.back());
      chains.back().push(slot, false, 0.0f);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& chain : chains) chain.tick();
    for (const auto& t : trackers) t->wait_idle(std::chrono::minutes(10));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["decodes_per_receiver"] =
      double(decodes.load()) / double(receivers) / double(state.iterations());
  state.counters["workers"] = double(slot_workers());
}
BENCHMARK(BM_SlotsOfManyReceivers)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
