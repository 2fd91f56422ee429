// libFuzzer target: arbitrary bytes as the binary side of an OpenWebRX session. A 35-byte head
// chooses the server's configuration as it could have announced it (ADPCM flags, fft_size up to
// sizes whose line length wraps around in 64 bits,
// centre frequency and sample rate as raw doubles, so NaN, infinities and huge values too) and
// the waterfall's centre and span; the rest is an audio payload split in two messages, then a
// waterfall payload. Audio decodes to an even number of samples; a waterfall line never fails.
#include "corvid/openwebrx/decimator4.hpp"
#include "corvid/openwebrx/ima_adpcm.hpp"
#include "corvid/openwebrx/waterfall.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using namespace corvid::openwebrx;

// One spectrum of a tone for every overlay: its 8192-point FFT per input would slow the target
// fiftyfold, and what the overlay reads of it does not depend on its values.
const FineSpectrum& fine() {
  static const FineSpectrum spectrum = [] {
    std::vector<float> tone(kFineFftSize);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.3f * static_cast<float>(i));
    return *fine_spectrum(tone);
  }();
  return spectrum;
}

double read_double(const uint8_t* at) {
  double v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid::openwebrx;
  constexpr std::size_t kHead = 35;
  if (size < kHead) return 0;
  const bool audio_adpcm = data[0] & 1;
  const bool fft_adpcm = data[0] & 2;
  const bool overlay = data[0] & 4;
  // The top bits of the size's second byte put it where 64-bit arithmetic on it wraps around:
  // 01 shifts it to the top of 64 bits (2^62 from 0x1000), 1x counts it down from 2^64.
  uint64_t fft_size = data[1] | (data[2] & 0x3f) << 8;
  if (data[2] & 0x80) {
    fft_size = 0 - fft_size;
  } else if (data[2] & 0x40) {
    fft_size <<= 50;
  }
  const double center_hz = read_double(data + 3);
  const double samp_rate_hz = read_double(data + 11);
  const double cf_khz = read_double(data + 19);
  const double span_khz = read_double(data + 27);
  const std::string_view rest(reinterpret_cast<const char*>(data) + kHead, size - kHead);

  // Audio: one payload cut in two messages, the state carried over as in the loop.
  const std::size_t cut = rest.empty() ? 0 : data[0] / 8 * rest.size() / 32;
  ImaAdpcm state;
  std::vector<int16_t> decoded;
  decode_audio_payload(rest.substr(0, cut), audio_adpcm, state, decoded);
  const std::size_t first = decoded.size();
  decode_audio_payload(rest.substr(cut), audio_adpcm, state, decoded);
  if (audio_adpcm && (first % 2 != 0 || decoded.size() % 2 != 0)) std::abort();
  if (!(state.step_index >= 0 && state.step_index <= 88)) std::abort();
  Decimator4 decimator;
  std::vector<float> output;
  decimator.process(decoded, output);
  if (output.size() != decoded.size() / 4) std::abort();

  // Waterfall: the same bytes as a line, drawn twice so that the smoothing carries over.
  const std::vector<float> values = decode_waterfall_payload(rest, fft_size, fft_adpcm);
  WfSmoothing smoothing;
  for (int line = 0; line < 2; ++line) {
    std::optional<FineOverlay> drawn;
    if (overlay) drawn.emplace(fine(), cf_khz, static_cast<int32_t>(data[1]) * 16 - 3000, data[2] * 16);
    (void)wf_frame(center_hz, samp_rate_hz, cf_khz, span_khz, values, smoothing, drawn);
  }
  return 0;
}
