#include "corvid/openwebrx/ima_adpcm.hpp"
#include "corvid/openwebrx/waterfall.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvid::openwebrx {
namespace {

// ADPCM lines start with samples that only settle the decoder.
constexpr std::size_t kAdpcmWarmup = 10;

// More bins than any message can carry (a message holds at most a few MiB); the bound also keeps
// a line's size in bytes far from the end of 64 bits, where an announced 2^62 bins would wrap
// around to a line of 0 bytes.
constexpr uint64_t kMaxFftSize = uint64_t{1} << 24;

// The bytes of one line of `fft_size` bins; nothing for a size that is unknown or absurd.
std::optional<uint64_t> line_bytes(uint64_t fft_size, bool adpcm) {
  if (fft_size == 0 || fft_size > kMaxFftSize) return std::nullopt;
  return adpcm ? (fft_size + kAdpcmWarmup + 1) / 2 : 4 * fft_size;
}

// Columns outside the audio passband's edges are left coarse: the audio filter's slopes would
// show as a false dip.
constexpr double kOverlayGuardHz = 150.0;
constexpr std::size_t kMinOverlayColumns = 8;

// The reference follows slowly (10 % per line) unless the picture changed completely (a new band).
constexpr float kReferenceJumpDb = 40.0f;
constexpr float kReferenceFollow = 0.1f;
constexpr float kReferenceByte = 155.0f;  // where the reference level is drawn: 255 - 100

float read_f32le(std::string_view bytes, std::size_t at) {
  uint32_t bits = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    bits |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + k])) << (8 * k);
  }
  return std::bit_cast<float>(bits);
}

// floor(x) limited to `last`, for x >= 0: the limit is applied before the conversion, as a span
// announced by the server can put x far beyond any index.
std::size_t index_at_most(double x, std::size_t last) {
  return static_cast<std::size_t>(std::min(std::floor(x), static_cast<double>(last)));
}

// The 20th percentile of the finite values: low enough to be the noise floor under signals.
std::optional<float> percentile20(std::vector<float> values) {
  std::erase_if(values, [](float v) { return !std::isfinite(v); });
  if (values.empty()) return std::nullopt;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 5);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// The coarse line: each column the strongest of the input bins it spans (a weak carrier must not
// vanish when many bins fall into one column); NaN outside the server's band.
std::array<float, kWfColumns> coarse_columns(double center_hz, double samp_rate_hz, double cf_khz,
                                             double span_khz, std::span<const float> values) {
  std::array<float, kWfColumns> columns;
  columns.fill(std::numeric_limits<float>::quiet_NaN());
  const std::size_t n = values.size();
  const double bin_khz = (samp_rate_hz / 1000.0) / double(std::max<std::size_t>(n, 1));
  if (n == 0 || !(bin_khz > 0.0) || !std::isfinite(bin_khz)) return columns;
  const double low_edge_khz = (center_hz - samp_rate_hz / 2.0) / 1000.0;
  const double left = cf_khz - span_khz / 2.0;
  const double width = std::max((span_khz / double(kWfColumns)) / bin_khz, 1.0);
  for (std::size_t k = 0; k < kWfColumns; ++k) {
    const double f = left + span_khz * (double(k) + 0.5) / double(kWfColumns);
    const double p = (f - low_edge_khz) / bin_khz;
    if (!(p >= 0.0 && p < double(n))) continue;  // also NaN
    const auto lo = index_at_most(std::max(p - width / 2.0, 0.0), n - 1);
    const auto hi = std::max(lo, index_at_most(p + width / 2.0, n - 1));
    // A column without any number stays NaN (black) rather than becoming the lowest float:
    // enough such columns would make that the reference level and turn the whole line white.
    for (std::size_t i = lo; i <= hi; ++i) {
      if (!std::isnan(values[i]) && !(values[i] <= columns[k])) columns[k] = values[i];
    }
  }
  return columns;
}

void apply_overlay(std::array<float, kWfColumns>& columns, double cf_khz, double span_khz,
                   const FineOverlay& overlay) {
  const double from = overlay.low_cut + kOverlayGuardHz;
  const double to = overlay.high_cut - kOverlayGuardHz;
  if (!(from < to) || overlay.spectrum.empty()) return;
  const std::size_t last_bin = std::min(overlay.spectrum.size() - 1, kFineBins - 1);
  const double left = cf_khz - span_khz / 2.0;
  const double width = std::max(span_khz * 1000.0 / double(kWfColumns) / kFineBinHz, 1.0);
  std::vector<std::size_t> picked;
  std::vector<float> coarse, fine;
  for (std::size_t k = 0; k < kWfColumns; ++k) {
    const double f = left + span_khz * (double(k) + 0.5) / double(kWfColumns);
    const double offset_hz = (f - overlay.tuned_khz) * 1000.0;
    if (!(offset_hz >= from && offset_hz <= to)) continue;
    // Upper and lower sideband both land on positive audio frequencies.
    const double c = std::abs(offset_hz) / kFineBinHz;
    const auto a = index_at_most(std::max(c - width / 2.0, 0.0), last_bin + 1);
    const auto z = index_at_most(c + width / 2.0, last_bin);
    if (a > z) continue;
    picked.push_back(k);
    coarse.push_back(columns[k]);
    fine.push_back(*std::max_element(overlay.spectrum.begin() + static_cast<std::ptrdiff_t>(a),
                                     overlay.spectrum.begin() + static_cast<std::ptrdiff_t>(z) + 1));
  }
  if (picked.size() < kMinOverlayColumns) return;
  const auto coarse_floor = percentile20(coarse);
  const auto fine_floor = percentile20(fine);
  if (!coarse_floor || !fine_floor) return;
  // Level-match the audio spectrum to the server's line by their noise floors.
  const float shift = *coarse_floor - *fine_floor;
  for (std::size_t i = 0; i < picked.size(); ++i) columns[picked[i]] = fine[i] + shift;
}

void follow_reference(WfSmoothing& smoothing, const std::array<float, kWfColumns>& columns) {
  const auto floor = percentile20(std::vector<float>(columns.begin(), columns.end()));
  if (!floor) return;
  if (!smoothing.valid) {
    smoothing.reference_db = *floor;
    smoothing.valid = true;
  } else if (std::abs(*floor - smoothing.reference_db) <= kReferenceJumpDb) {
    smoothing.reference_db = kReferenceFollow * *floor + (1.0f - kReferenceFollow) * smoothing.reference_db;
  } else {
    smoothing.reference_db = *floor;
  }
}

}  // namespace

std::vector<float> decode_waterfall_payload(std::string_view payload, uint64_t fft_size,
                                            bool adpcm) {
  if (const auto expected = line_bytes(fft_size, adpcm)) {
    if (payload.size() > *expected && payload.size() % *expected == 0) {
      payload = payload.substr(payload.size() - *expected);
    }
  }
  std::vector<float> values;
  if (!adpcm) {
    values.reserve(payload.size() / 4);
    for (std::size_t at = 0; at + 4 <= payload.size(); at += 4) values.push_back(read_f32le(payload, at));
    return values;
  }
  ImaAdpcm line;  // every line starts from a zeroed state
  const std::vector<int16_t> samples = line.decode(payload);
  if (samples.size() <= kAdpcmWarmup) return values;
  values.reserve(samples.size() - kAdpcmWarmup);
  for (std::size_t i = kAdpcmWarmup; i < samples.size(); ++i) {
    values.push_back(static_cast<float>(samples[i]) / 100.0f);
  }
  return values;
}

std::array<uint8_t, kWfColumns> wf_frame(double center_hz, double samp_rate_hz, double cf_khz,
                                         double span_khz, std::span<const float> values,
                                         WfSmoothing& smoothing,
                                         const std::optional<FineOverlay>& overlay) {
  auto columns = coarse_columns(center_hz, samp_rate_hz, cf_khz, span_khz, values);
  if (overlay) apply_overlay(columns, cf_khz, span_khz, *overlay);
  follow_reference(smoothing, columns);
  const float offset = smoothing.valid ? kReferenceByte - 255.0f - smoothing.reference_db : 0.0f;
  std::array<uint8_t, kWfColumns> bytes{};
  for (std::size_t k = 0; k < kWfColumns; ++k) {
    if (!std::isfinite(columns[k])) continue;
    bytes[k] = static_cast<uint8_t>(std::clamp(columns[k] + offset + 255.0f, 0.0f, 255.0f));
  }
  return bytes;
}

}  // namespace corvid::openwebrx
