#include "corvid/ft8/ft8.hpp"

#include <algorithm>
#include <cstring>

#include "corvid/ft8/wrapper.hpp"

namespace corvid::ft8 {

std::mutex DECODER_LOCK;

namespace {

constexpr int kMaxResults = 60;

// Text up to its first NUL, invalid UTF-8 replaced by U+FFFD, surrounding white space trimmed.
std::string owned_text(const char* s, size_t max) {
  const size_t n = strnlen(s, max);
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + size_t(len) <= n;
    for (int k = 1; ok && k < len; ++k) ok = (p[i + size_t(k)] & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const unsigned cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      const unsigned cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(s + i, size_t(len));
      i += size_t(len);
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  const auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  size_t b = 0, e = out.size();
  while (b < e && ws(out[b])) ++b;
  while (e > b && ws(out[e - 1])) --e;
  return out.substr(b, e - b);
}

}  // namespace

std::vector<Ft8Decode> decode(std::span<const float> samples, uint32_t sample_rate, bool ft4) {
  std::lock_guard lock(DECODER_LOCK);
  std::vector<RawDecode> raw(kMaxResults);
  std::memset(raw.data(), 0, raw.size() * sizeof(RawDecode));
  const auto n = int32_t(std::min<size_t>(samples.size(), size_t(INT32_MAX)));
  int count = corvid_ft8_decode(samples.data(), n, int32_t(std::min<uint32_t>(sample_rate, INT32_MAX)), ft4 ? 1 : 0,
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
