#include "corvid/ft8/ft8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "corvid/ft8/wrapper.hpp"
#include "corvid/util/text.hpp"

namespace corvid::ft8 {

std::mutex DECODER_LOCK;

namespace {

constexpr int kMaxResults = 60;

// Text up to its first NUL, invalid UTF-8 replaced by U+FFFD, surrounding white space trimmed.
std::string owned_text(const char* s, size_t max) {
  return std::string(util::trim(util::utf8_lossy(std::string_view(s, strnlen(s, max)))));
}

}  // namespace

std::optional<std::string> rate_error(uint32_t sample_rate, bool ft4) {
  auto usable = kSampleRates.check(sample_rate, ft4 ? "FT4 decoding" : "FT8 decoding");
  if (usable) return std::nullopt;
  return std::move(usable.error());
}

std::vector<Ft8Decode> decode(std::span<const float> samples, uint32_t sample_rate, bool ft4) {
  if (rate_error(sample_rate, ft4)) return {};
  std::lock_guard lock(DECODER_LOCK);
  std::vector<RawDecode> raw(kMaxResults);
  std::memset(raw.data(), 0, raw.size() * sizeof(RawDecode));
  const auto n = int32_t(std::min<size_t>(samples.size(), size_t(INT32_MAX)));
  int count = corvid_ft8_decode(samples.data(), n, int32_t(sample_rate), ft4 ? 1 : 0,
                                raw.data(), kMaxResults);
  count = std::clamp(count, 0, kMaxResults);
  std::vector<Ft8Decode> out;
  out.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    const RawDecode& r = raw[size_t(i)];
    out.push_back({owned_text(r.text, sizeof r.text), r.snr, r.dt, r.freq, r.score});
  }
  return out;
}

std::optional<std::string> unpack77(const std::array<uint8_t, 10>& payload) {
  std::lock_guard lock(DECODER_LOCK);
  char text[64] = {};
  if (corvid_unpack77(payload.data(), text, sizeof text) != 0) return std::nullopt;
  return owned_text(text, sizeof text);
}

}  // namespace corvid::ft8
