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

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : util::utf8_code_points(text)) util::append_utf8(out, to_lower(c));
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
