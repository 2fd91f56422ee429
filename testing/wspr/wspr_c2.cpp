#include "corvid/classify/fft.hpp"
#include "corvid/testing/wspr.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace corvid::testing {

std::expected<C2File, std::string> read_c2(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  constexpr size_t kHeader = 14 + 4 + 8;
  if (bytes.size() < kHeader || (bytes.size() - kHeader) % 8 != 0) {
    return std::unexpected(path + ": not a .c2 file (size " + std::to_string(bytes.size()) + ")");
  }
  static_assert(std::endian::native == std::endian::little, "the .c2 layout is little-endian");
  C2File f;
  f.name.assign(bytes.data(), strnlen(bytes.data(), 14));
  std::memcpy(&f.type, bytes.data() + 14, 4);
  std::memcpy(&f.dial_mhz, bytes.data() + 18, 8);
  const size_t n = (bytes.size() - kHeader) / 8;
  f.samples.resize(n);
  for (size_t i = 0; i < n; ++i) {
    float iq[2];
    std::memcpy(iq, bytes.data() + kHeader + 8 * i, 8);
    f.samples[i] = {iq[0], -iq[1]};
  }
  return f;
}

std::vector<float> c2_to_audio(std::span<const std::complex<float>> baseband, double centre_hz) {
  // Ideal band-limited interpolation by 32 in the frequency domain: the baseband's spectrum is
  // placed around centre_hz in a spectrum 32 times as wide, and the rest left empty. The shift is
  // a whole number of bins (exact for 1500 Hz); other centres land on the nearest bin.
  constexpr size_t kUp = 32;
  constexpr double kRate = 375.0 * kUp;
  if (baseband.empty()) return {};
  const size_t n = std::bit_ceil(baseband.size());
  std::vector<std::complex<float>> spec(baseband.begin(), baseband.end());
  spec.resize(n);
  classify::fft(spec);
  const size_t big = n * kUp;
  const auto shift = static_cast<long>(std::lround(centre_hz / kRate * static_cast<double>(big)));
  std::vector<std::complex<float>> wide(big);
  for (size_t k = 0; k < n; ++k) {
    const long f = k < n / 2 ? static_cast<long>(k) : static_cast<long>(k) - static_cast<long>(n);
    const long bin = ((f + shift) % static_cast<long>(big) + static_cast<long>(big)) %
                     static_cast<long>(big);
    wide[static_cast<size_t>(bin)] = std::conj(spec[k]) / static_cast<float>(n);
  }
  // Inverse transform as conj(fft(conj)); the conjugates were folded into the loop above.
  classify::fft(wide);
  std::vector<float> audio(baseband.size() * kUp);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = wide[i].real();
  return audio;
}

}  // namespace corvid::testing
