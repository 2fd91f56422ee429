#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "corvid/testing/ft8.hpp"

namespace corvid::testing {

std::vector<float> ft8_slot(corvid::ft8::Protocol protocol, const std::vector<Ft8Signal>& signals, uint32_t seed,
                            double rate, bool noise) {
  std::vector<float> audio(size_t(std::lround(corvid::ft8::slot_seconds(protocol) * rate)), 0.0f);
  // Noise of power 1 in 2500 Hz: sigma^2 = (rate / 2) / 2500.
  const double noise_power_2500 = 1e-4;
  const double sigma = std::sqrt(noise_power_2500 * (rate / 2.0) / 2500.0);
  for (const auto& s : signals) {
    auto tones = corvid::ft8::message_tones(s.text, protocol);
    if (!tones) throw std::runtime_error(tones.error());
    // A sine of amplitude a has power a^2 / 2.
    const double amp = std::sqrt(2.0 * noise_power_2500 * std::pow(10.0, s.snr_db / 10.0));
    corvid::ft8::add_signal(audio, rate, *tones, protocol, s.freq_hz, 0.5 + s.dt, amp);
  }
  audio.resize(size_t(std::lround(corvid::ft8::slot_seconds(protocol) * rate)));
  if (noise) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    for (float& x : audio) x = float(x + g(rng));
  }
  return audio;
}

std::vector<float> read_wav16(const std::string& path, uint32_t* rate) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
    throw std::runtime_error("not a WAV file: " + path);
  size_t pos = 12;
  uint16_t channels = 1, bits = 16;
  std::vector<float> out;
  while (pos + 8 <= bytes.size()) {
    const uint32_t len = u32(pos + 4);
    if (!std::memcmp(bytes.data() + pos, "fmt ", 4)) {
      channels = u16(pos + 10);
      if (rate) *rate = u32(pos + 12);
      bits = u16(pos + 22);
    } else if (!std::memcmp(bytes.data() + pos, "data", 4)) {
      if (bits != 16) throw std::runtime_error("not 16-bit PCM: " + path);
      const size_t n = std::min<size_t>(len, bytes.size() - pos - 8) / 2 / channels;
      for (size_t i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, bytes.data() + pos + 8 + i * 2 * channels, 2);
        out.push_back(float(v) / 32768.0f);
      }
      return out;
    }
    pos += 8 + len + (len & 1);
  }
  throw std::runtime_error("no data in " + path);
}

}  // namespace corvid::testing
