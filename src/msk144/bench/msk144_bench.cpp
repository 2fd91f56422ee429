// MSK144 decoding speed in multiples of real time at 12 kHz, fed in chunks of 1024 samples as the
// offline command does: on fifteen seconds of our pings in noise, and on the reference simulator's
// file (msk144sim: a ping every second).
#include "corvid/msk144/rtd.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/msk144.hpp"
#include "corvid/testing/signal.hpp"

#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

std::vector<float> our_pings() {
  std::array<uint8_t, 144> tones{};
  std::ifstream in(std::string(CORVID_FIXTURES_DIR) + "/msk144/golden_tones.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("K1ABC W9XYZ EN37|", 0) == 0) {
      for (int i = 0; i < 144; ++i) tones[i] = line[17 + i] == '1';
    }
  }
  const auto frame = corvid::testing::msk144_frame_from_tones(tones);
  std::vector<float> audio(15 * 12000, 0.0f);
  for (double t = 1.0; t < 15.0; t += 3.0) {
    corvid::testing::add_msk144(audio, 12000, frame, {1500.0, t, 0.15, 0.1});
  }
  corvid::testing::add_noise(audio, 12000, 0.0, 0.1 * 0.1 / 2, 3);
  return audio;
}

std::vector<float> reference_file() {
  const auto bytes = corvid::rxbench::read_file(std::string(CORVID_FIXTURES_DIR) +
                                                "/msk144/msk144sim_k1abc_w9xyz_en37.wav");
  if (!bytes) throw std::runtime_error(bytes.error());
  auto wav = corvid::rxbench::read_wav(*bytes);
  if (!wav || wav->rate != 12000) throw std::runtime_error("msk144 fixture: not 12 kHz audio");
  return std::move(wav->samples);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// x_realtime: seconds of audio decoded per second of CPU time (the machine may be shared, and the
// decoder has its thread to itself in the audio chain).
void BM_Msk144RealTime(benchmark::State& state, std::vector<float> (*make)()) {
  const auto audio = make();
  const double seconds = static_cast<double>(audio.size()) / 12000.0;
  size_t decodes = 0;
  double busy = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    corvid::msk144::Rtd rtd(12000, 1500.0f, 100.0f);
    decodes = 0;
    for (size_t i = 0; i < audio.size(); i += 1024) {
      const auto n = std::min<size_t>(1024, audio.size() - i);
      decodes += rtd.push(std::span<const float>(audio).subspan(i, n)).size();
    }
    busy += thread_cpu_seconds() - start;
  }
  state.counters["decodes"] = static_cast<double>(decodes);
  state.counters["audio_s"] = seconds;
  state.counters["x_realtime"] = seconds * static_cast<double>(state.iterations()) / busy;
}
BENCHMARK_CAPTURE(BM_Msk144RealTime, our_pings, our_pings)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Msk144RealTime, msk144sim, reference_file)->Unit(benchmark::kMillisecond);

}  // namespace
