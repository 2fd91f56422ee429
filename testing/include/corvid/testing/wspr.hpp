#pragma once
// WSPR test signals: type-1 messages as 4-FSK audio at 12000/8192 baud.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvid::testing {

struct WsprTone {
  std::string_view call;
  std::string_view grid;
  int power_dbm = 37;
  double freq_hz = 1500.0;  // centre of the four tones at the first symbol
  double start_s = 1.0;     // from the start of the audio
  double drift_hz = 0.0;    // frequency change over 110.6 s, linear
  double amplitude = 0.1;
};

// Adds one transmission to `audio` (sized by the caller; parts beyond its end are cut off).
// Returns false for a message a type-1 WSPR message cannot carry.
bool add_wspr(std::vector<float>& audio, double rate, const WsprTone& tone);

// The same from channel tones given directly (0...3).
void add_wspr_symbols(std::vector<float>& audio, double rate, const std::array<uint8_t, 162>& tones,
                      double freq_hz, double start_s, double drift_hz, double amplitude);

}  // namespace corvid::testing

#include <complex>
#include <expected>
#include <string>

namespace corvid::testing {

// A .c2 file as the reference WSPR tools write and read it: complex baseband at 375 Hz.
// Layout: 14 bytes of file name, an int32 type, the dial frequency in MHz as a double, then
// (I, Q) float pairs, all little-endian. The stored Q has the opposite sign to ours (a tone above
// the dial turns clockwise), so `samples` holds the conjugate: positive frequencies lie above it.
struct C2File {
  std::string name;
  int32_t type = 0;
  double dial_mhz = 0;
  std::vector<std::complex<float>> samples;
};

std::expected<C2File, std::string> read_c2(const std::string& path);

// 12000 Hz real audio holding the baseband shifted up to `centre_hz` (USB: baseband frequency f
// becomes centre_hz + f), interpolated without adding or removing anything within +-187.5 Hz.
std::vector<float> c2_to_audio(std::span<const std::complex<float>> baseband,
                               double centre_hz = 1500.0);

}  // namespace corvid::testing
