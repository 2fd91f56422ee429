/*
 * Repairs and converts UTF-8, trims and splits text, and parses numbers and hexadecimal strictly.
 * The UTF-8 side rests on one scanner whose signed result tells both whether a sequence is valid
 * and how far to move, and decoding runs on already repaired text so that it needs no checks. The
 * two integer parsers share their sign and digit handling and differ only in range. Trimming and
 * splitting return views into the caller's buffer, which must outlive them.
 */
#include "corvid/util/text.hpp"

#include <charconv>
#include <cstdint>

namespace corvid::util {
namespace {

// Compares characters directly, so the result depends on no locale and bytes above 0x7F, negative
// where char is signed, are handled too.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or the length of the maximal invalid
// prefix as a negative number (at least -1).
int sequence_length(std::string_view s, std::size_t i) {
  // Without the cast, bytes from 0x80 up would compare as negative where char is signed.
  const auto at = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = at(i);
  if (b0 < 0x80) return 1;
  int need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms. The raised lower bounds
  // after E0 and F0 exclude the longer overlong forms, and the lowered upper bound after F4 stops
  // at U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Byte k is missing or wrong, so the k bytes before it form the invalid prefix. E2 82 at the
    // end of the text gives -2, while ED A0 gives -1.
    if (i + k >= s.size()) return -k;
    const uint8_t b = at(i + k);
    const uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return -k;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // The length is never 0, so the loop always advances. A byte that breaks a sequence is not
    // consumed with it: in E2 82 "x" the next round starts at "x".
    const int len = sequence_length(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

std::u32string utf8_code_points(std::string_view bytes) {
  // After the repair the lead byte alone decides the length, and the continuation bytes are sure
  // to be there.
  const std::string text = utf8_lossy(bytes);
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte, and each later byte adds six more: E2 82
    // AC goes 0x2, 0x82, 0x20AC.
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// Picks the shortest form and fills it from the highest bits down. U+0436 splits into 0x10 and
// 0x36 and is written as D0 B6.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<double> parse_double(std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The end check refuses leftovers such as "1.5x". Empty text, a leading space or "+", and values
  // out of range fail as well.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

namespace {

// The magnitude after an optional sign; `negative` tells which sign it was.
std::optional<uint64_t> parse_magnitude(std::string_view text, bool& negative) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars alone would take a second sign or stop early; only digits make a number.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // With only digits left, this catches values above 64 bits, such as 18446744073709551616.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  bool negative = false;
  const auto magnitude = parse_magnitude(text, negative);
  if (!magnitude || negative) return std::nullopt;  // even "-0" is no unsigned number
  return magnitude;
}

std::optional<int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  const auto magnitude = parse_magnitude(text, negative);
  if (!magnitude) return std::nullopt;
  constexpr auto kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
  }
  // The negative side reaches one further than the positive one. That last magnitude is returned
  // as INT64_MIN directly, because it has no positive int64_t to negate.
  if (*magnitude > kMaxPositive + 1) return std::nullopt;
  return *magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(*magnitude);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing white space leaves i equal to start, which would otherwise add an empty piece.
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // The even length is also what keeps text[i + 1] inside the text in the loop below.
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]), low = nibble(text[i + 1]);
    // Both digits are checked before the shift, as -1 marks a bad one. "C0" gives 12 and 0, hence
    // 0xC0.
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace corvid::util
