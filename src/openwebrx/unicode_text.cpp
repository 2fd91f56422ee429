#include "unicode_text.hpp"

#include "corvid/util/text.hpp"

#include <cstdint>
#include <locale.h>
#include <wctype.h>

namespace corvid::openwebrx {
namespace {

// The character classes of the C.UTF-8 locale, independent of the process's global locale (which
// an embedding program may set to anything). Nothing when the C library lacks it: ASCII rules then.
locale_t unicode_ctype() {
  static const locale_t ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return ctype;
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const locale_t ctype = unicode_ctype();
  return ctype ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), ctype)) : c;
}

}  // namespace

std::u32string code_points(std::string_view valid_utf8) {
  std::u32string out;
  out.reserve(valid_utf8.size());
  for (std::size_t i = 0; i < valid_utf8.size();) {
    const auto b0 = static_cast<uint8_t>(valid_utf8[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len && i + k < valid_utf8.size(); ++k) {
      c = (c << 6) | (static_cast<uint8_t>(valid_utf8[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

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

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : code_points(util::utf8_lossy(text))) append_utf8(out, to_lower(c));
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  const locale_t ctype = unicode_ctype();
  return ctype && iswalnum_l(static_cast<wint_t>(c), ctype);
}

}  // namespace corvid::openwebrx
