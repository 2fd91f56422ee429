// libFuzzer target: arbitrary bytes as a WAV file. Beyond not crashing, every sample must lie in
// [-1, 1), and the samples of a mono file written back by wav_image must read back unchanged with
// the same rate (mixed channels are no longer whole 16-bit values).
#include "corvid/rxbench/files.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid::rxbench;
  const auto audio = read_wav(std::span(data, size));
  if (!audio) return 0;
  for (const float s : audio->samples) {
    if (!(s >= -1.0f && s < 1.0f)) std::abort();
  }
  if (audio->channels != 1) return 0;

  std::vector<uint8_t> pcm;
  pcm.reserve(audio->samples.size() * 2);
  for (const float s : audio->samples) {
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32768.0f)));
    pcm.push_back(static_cast<uint8_t>(v));
    pcm.push_back(static_cast<uint8_t>(v >> 8));
  }
  const auto image = wav_image(audio->rate, pcm);
  if (!image) std::abort();
  const auto again = read_wav(*image);
  if (!again || again->rate != audio->rate || again->samples != audio->samples) std::abort();
  return 0;
}
