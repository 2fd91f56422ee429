#include "corvid/msk144/rtd.hpp"
#include "corvid/testing/msk144.hpp"
#include "corvid/testing/signal.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

// Fifteen seconds at 12 kHz with a ping every three seconds; reports multiples of real time.
void BM_Msk144RealTime(benchmark::State& state) {
  std::array<uint8_t, 144> tones{};
  std::ifstream in(std::string(CORVID_FIXTURES_DIR) + "/msk144/golden_tones.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("K1ABC W9XYZ EN37|", 0) == 0) {
      for (int i = 0; i < 144; ++i) tones[i] = line[17 + i] == '1';
    }
  }
  const auto frame = corvid::testing::msk144_frame_from_tones(tones);
  constexpr double kSeconds = 15.0;
  std::vector<float> audio(static_cast<size_t>(kSeconds * 12000), 0.0f);
  for (double t = 1.0; t < kSeconds; t += 3.0) {
    corvid::testing::add_msk144(audio, 12000, frame, {1500.0, t, 0.15, 0.1});
  }
  corvid::testing::add_noise(audio, 12000, 0.0, 0.1 * 0.1 / 2, 3);
  size_t decodes = 0;
  for (auto _ : state) {
    corvid::msk144::Rtd rtd(12000, 1500.0f, 100.0f);
    decodes = 0;
    for (size_t i = 0; i < audio.size(); i += 1024) {
      const auto n = std::min<size_t>(1024, audio.size() - i);
      decodes += rtd.push(std::span<const float>(audio).subspan(i, n)).size();
    }
  }
  state.counters["decodes"] = static_cast<double>(decodes);
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Msk144RealTime)->Unit(benchmark::kMillisecond);

}  // namespace
