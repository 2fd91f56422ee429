/*
 * Puts the public decoding and unpacking calls on top of decode_raw and unpack_raw, and turns
 * their fixed text buffers into owned, cleaned strings. The decode calls check the sample rate
 * first and return an empty list when it is refused. The forms without a table argument share the
 * process's call table, so calls heard through one can resolve hashes in the other.
 */
#include "corvid/ft8/ft8.hpp"

#include <fmt/format.h>

#include <cstring>

#include "corvid/util/text.hpp"
#include "slot_decode.hpp"

namespace corvid::ft8 {

namespace {

// Text up to its first NUL, invalid UTF-8 replaced by U+FFFD, surrounding white space trimmed.
std::string owned_text(const char* s, size_t max) {
  // strnlen stops at the buffer's size, so a text that fills it without a NUL is not read past its
  // end.
  return std::string(util::trim(util::utf8_lossy(std::string_view(s, strnlen(s, max)))));
}

std::vector<Ft8Decode> owned_decodes(const std::vector<SlotDecode>& found) {
  std::vector<Ft8Decode> out;
  out.reserve(found.size());
  for (const auto& [r, payload] : found)
    out.push_back({owned_text(r.text, sizeof r.text), r.snr, r.dt, r.freq, r.score, payload});
  return out;
}

}  // namespace

std::optional<std::string> rate_error(uint32_t sample_rate, bool ft4) {
  auto usable = kSampleRates.check(sample_rate, ft4 ? "FT4 decoding" : "FT8 decoding");
  if (usable) return std::nullopt;
  return std::move(usable.error());
}

std::vector<Ft8Decode> decode_with_calls(std::span<const float> samples, uint32_t sample_rate, bool ft4,
                                         CallTable& calls, Depth depth, SlotRemainder* left) {
  // This check must come before the cast below: the highest accepted rate, 2147483647, is also the
  // largest int32_t, so an accepted rate cannot turn negative.
  if (rate_error(sample_rate, ft4)) return {};
  return owned_decodes(decode_raw(samples, int32_t(sample_rate), ft4, calls, SIZE_MAX, depth, nullptr, left));
}

std::vector<Ft8Decode> decode_rest_with_calls(std::span<const float> samples, uint32_t sample_rate, bool ft4,
                                              const EarlierPass& earlier, CallTable& calls, Depth depth) {
  if (rate_error(sample_rate, ft4)) return {};
  return owned_decodes(decode_raw(samples, int32_t(sample_rate), ft4, calls, SIZE_MAX, depth, &earlier));
}

std::vector<Ft8Decode> decode(std::span<const float> samples, uint32_t sample_rate, bool ft4, Depth depth) {
  return decode_with_calls(samples, sample_rate, ft4, process_calls(), depth);
}

std::optional<std::string> unpack77_with_calls(const std::array<uint8_t, 10>& payload, CallTable& calls) {
  char text[64] = {};
  // A nonzero result means nothing was rendered, and the buffer is then ignored.
  if (unpack_raw(payload.data(), text, sizeof text, calls) != 0) return std::nullopt;
  return owned_text(text, sizeof text);
}

std::optional<std::string> unpack77(const std::array<uint8_t, 10>& payload) {
  return unpack77_with_calls(payload, process_calls());
}

}  // namespace corvid::ft8
