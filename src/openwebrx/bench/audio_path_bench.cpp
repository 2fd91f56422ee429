#include "corvid/openwebrx/decimator4.hpp"
#include "corvid/openwebrx/ima_adpcm.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace corvid::openwebrx;

// One second of a 48 kHz ADPCM stream as a server sends it: 24 sync blocks of 1000 data bytes,
// cut into 1021-byte messages so that headers fall across message borders. The data bytes are
// pseudo-random: no easier for the decoder's branches than real audio.
std::vector<std::string> adpcm_second() {
  std::string stream;
  uint32_t seed = 12345;
  for (int block = 0; block < 24; ++block) {
    stream += "SYNC";
    stream.append({'\x10', '\x00', '\x00', '\x00'});  // step index 16, predictor 0
    for (int i = 0; i < 1000; ++i) {
      seed = seed * 1664525u + 1013904223u;
      stream.push_back(static_cast<char>(seed >> 24));
    }
  }
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < stream.size(); at += 1021) messages.push_back(stream.substr(at, 1021));
  return messages;
}

// The per-message work of the connection loop on audio: ADPCM decode with sync markers, then the
// 48-to-12 kHz filter into a reused buffer. "cpu_s_per_audio_hour" is the CPU seconds one
// connection spends on this per hour of audio.
void BM_OwrxAudioPath(benchmark::State& state) {
  const auto messages = adpcm_second();
  ImaAdpcm adpcm;
  Decimator4 filter;
  std::vector<int16_t> pcm;
  std::vector<float> output;
  pcm.reserve(4096);
  output.reserve(4096);
  uint64_t samples = 0;
  for (auto _ : state) {
    for (const std::string& message : messages) {
      pcm.clear();
      adpcm.decode_with_sync(message, pcm);
      output.clear();
      filter.process(pcm, output);
      benchmark::DoNotOptimize(output.data());
      samples += pcm.size();
    }
  }
  const double audio_hours = double(samples) / 48000.0 / 3600.0;
  state.counters["cpu_s_per_audio_hour"] =
      benchmark::Counter(audio_hours, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] =
      benchmark::Counter(double(samples) / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OwrxAudioPath);

}  // namespace
