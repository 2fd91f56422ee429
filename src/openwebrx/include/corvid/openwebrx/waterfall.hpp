#pragma once
// OpenWebRX waterfall lines: decoding the server's payload into dB values, and turning one line
// into the 1024 brightness bytes of an "rx:wf" event, optionally with the passband drawn at
// audio resolution from the received audio itself.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvid::openwebrx {

inline constexpr std::size_t kWfColumns = 1024;
inline constexpr std::size_t kFineFftSize = 8192;  // at 48 kHz: 5.859375 Hz per bin
inline constexpr std::size_t kFineBins = kFineFftSize / 2 + 1;
inline constexpr double kFineBinHz = 48000.0 / kFineFftSize;

// The values (dB) of a waterfall message's payload (the bytes after the kind byte 1): raw f32
// little-endian, or IMA ADPCM (hundredths of a dB after 10 warm-up samples). When several lines
// arrived at once (a whole multiple of one line's size), only the last is used; an `fft_size` of 0
// or of more than 2^24 bins (no message could hold such a line) takes the payload whole.
std::vector<float> decode_waterfall_payload(std::string_view payload, uint64_t fft_size,
                                            bool adpcm);

// Power in dB of bins 0 ... 4096 of the newest 8192 audio samples (48 kHz), Hann windowed;
// nothing while fewer samples are at hand.
using FineSpectrum = std::vector<float>;
std::optional<FineSpectrum> fine_spectrum(std::span<const float> history);

// The level that lands at brightness 155, tracked slowly from line to line.
struct WfSmoothing {
  bool valid = false;
  float reference_db = 0.0f;
};

// The audio passband to draw at fine resolution: the receiver is tuned to `tuned_khz` and passes
// low_cut ... high_cut Hz around it.
struct FineOverlay {
  const FineSpectrum& spectrum;
  double tuned_khz = 0.0;
  int32_t low_cut = 0;
  int32_t high_cut = 0;
};

// One line for the centre `cf_khz` and span `span_khz` out of `values`, which cover the server's
// band center_hz -/+ samp_rate_hz/2 in equal bins. Columns outside the server's band are 0.
std::array<uint8_t, kWfColumns> wf_frame(double center_hz, double samp_rate_hz, double cf_khz,
                                         double span_khz, std::span<const float> values,
                                         WfSmoothing& smoothing,
                                         const std::optional<FineOverlay>& overlay = std::nullopt);

}  // namespace corvid::openwebrx
