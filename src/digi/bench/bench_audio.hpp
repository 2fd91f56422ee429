#pragma once
// Ten minutes of 12 kHz audio per mode, a runner that reports speed as a multiple of real time,
// and the samples of a WAV file that a reference tool wrote.
#include "corvid/audio/wav_reader.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvid::digi::bench {

inline constexpr unsigned kRate = 12000;
inline constexpr double kSeconds = 600.0;

// Repeats `make(text)` (a few seconds of signal) until ten minutes are filled.
template <class Make>
std::vector<float> ten_minutes(Make&& make) {
  const std::vector<float> piece = make();
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(kSeconds * kRate));
  while (out.size() < static_cast<std::size_t>(kSeconds * kRate)) {
    const auto n = std::min(piece.size(), static_cast<std::size_t>(kSeconds * kRate) - out.size());
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// The mono samples of a WAV file; a file that cannot be read ends the benchmark.
inline std::vector<float> wav_samples(const std::filesystem::path& path) {
  auto wav = audio::read_wav_file(path.string());
  if (!wav) throw std::runtime_error(wav.error());
  return std::move(wav->samples);
}

// Feeds the audio in 1024-sample chunks to a fresh decoder per iteration; the counter "x_realtime"
// is seconds of audio decoded per second of wall time.
template <class NewDecoder>
void run(benchmark::State& state, const std::vector<float>& audio, NewDecoder&& new_decoder) {
  std::size_t chars = 0;
  for (auto _ : state) {
    auto decoder = new_decoder();
    for (std::size_t at = 0; at < audio.size(); at += 1024) {
      const auto n = std::min<std::size_t>(1024, audio.size() - at);
      if (auto r = decoder.push(std::span<const float>(audio).subspan(at, n))) chars += r->first.size();
    }
  }
  benchmark::DoNotOptimize(chars);
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["chars"] = static_cast<double>(chars) / static_cast<double>(state.iterations());
}

}  // namespace corvid::digi::bench
