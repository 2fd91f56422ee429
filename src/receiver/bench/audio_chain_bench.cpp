#include "corvid/receiver/audio_chain.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// push of 512-sample KiwiSDR frames delivered as "rx:audio" events; the "audio_s" rate is
// seconds of 12 kHz audio handled per CPU second (3600 / rate = CPU seconds per hour of audio).
void BM_AudioChainPush(benchmark::State& state) {
  using namespace corvid::receiver;
  auto status = std::make_shared<SharedStatus>();
  auto on_event = make_event_callback([](std::string_view, const Json& body) {
    benchmark::DoNotOptimize(body);
  });
  AudioChain chain(on_event, status, StartParams{}, nullptr, nullptr);
  std::vector<float> frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.5f * std::sin(0.3f * float(i));
  for (auto _ : state) {
    chain.push(frame, true, -73.0f);
    chain.tick();
  }
  state.counters["audio_s"] = benchmark::Counter(
      double(state.iterations()) * double(frame.size()) / 12000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioChainPush);

}  // namespace
