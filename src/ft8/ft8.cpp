#include "corvid/ft8/ft8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "corvid/ft8/wrapper.hpp"
#include "corvid/util/text.hpp"
#include "slot_decode.hpp"

namespace corvid::ft8 {

std::mutex DECODER_LOCK;

namespace {

// Text up to its first NUL, invalid UTF-8 replaced by U+FFFD, surrounding white space trimmed.
std::string owned_text(const char* s, size_t max) {
  return std::string(util::trim(util::utf8_lossy(std::string_view(s, strnlen(s, max)))));
}

}  // namespace

std::optional<std::string> rate_error(uint32_t sample_rate, bool ft4) {
  if (sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate) return std::nullopt;
  return fmt::format("{} needs a sample rate from {} to {} Hz, not {} Hz", ft4 ? "FT4" : "FT8", kMinSampleRate,
                     kMaxSampleRate, sample_rate);
}

std::vector<Ft8Decode> decode(std::span<const float> samples, uint32_t sample_rate, bool ft4) {
  if (rate_error(sample_rate, ft4)) return {};
  std::lock_guard lock(DECODER_LOCK);
  const std::vector<RawDecode> raw = decode_raw(samples, int32_t(sample_rate), ft4);
  std::vector<Ft8Decode> out;
  out.reserve(raw.size());
  for (const RawDecode& r : raw) out.push_back({owned_text(r.text, sizeof r.text), r.snr, r.dt, r.freq, r.score});
  return out;
}

std::optional<std::string> unpack77(const std::array<uint8_t, 10>& payload) {
  std::lock_guard lock(DECODER_LOCK);
  char text[64] = {};
  if (corvid_unpack77(payload.data(), text, sizeof text) != 0) return std::nullopt;
  return owned_text(text, sizeof text);
}

}  // namespace corvid::ft8
