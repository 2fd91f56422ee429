/*
 * Converts message text to the 77-bit payload and back. pack_text upper-cases and splits the text,
 * then offers it to one packer after another until one takes it. A packer finishes its checks
 * before it creates a BitWriter, so a refusal leaves the payload untouched for the next.
 * unpack_text and looks_like_traffic first read the type bits at the end of the payload, then
 * start again from the front with a second BitReader. Field order and widths must match between a
 * packer and its reader. Hashed calls are resolved, and full ones remembered, through the caller's
 * HashInterface.
 */
#include "kit/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

namespace corvid::ft8::kit {
namespace {

using u128 = unsigned __int128;

// The 28-bit call field holds three ranges in a row: tokens, 22-bit hashes, then standard calls.
// 2063592 + 4194304 + 37 * 36 * 10 * 27^3 is exactly 2^28, so changing either constant shifts the
// codes of every standard call.
constexpr uint32_t kTokens = 2063592;  // c28 values below the hashed and standard calls
constexpr uint32_t kMax22 = 4194304;   // room for the 22-bit hashes
// The 15-bit third field counts on from here: +1 is an absent field, +2 RRR, +3 RR73, +4 73, and
// reports start at +5.
constexpr uint32_t kMaxGrid4 = 32400;  // 18 * 18 * 10 * 10 four-character locators

// A character's position is its digit in the mixed-radix numbers below, so the order of these
// alphabets is part of the message format. A leading blank gives padding the value 0.
constexpr std::string_view kA37 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kA36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kA27 = " ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kA38 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ/";
constexpr std::string_view kA42 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-./?";

// ARRL Field Day sections and RTTY Roundup states/provinces, numbered from 1 on the air.
constexpr std::array<std::string_view, 86> kSections = {
    "AB",  "AK",  "AL",  "AR",  "AZ",  "BC",  "CO",  "CT",  "DE",  "EB",  "EMA", "ENY", "EPA",
    "EWA", "GA",  "GH",  "IA",  "ID",  "IL",  "IN",  "KS",  "KY",  "LA",  "LAX", "NS",  "MB",
    "MDC", "ME",  "MI",  "MN",  "MO",  "MS",  "MT",  "NC",  "ND",  "NE",  "NFL", "NH",  "NL",
    "NLI", "NM",  "NNJ", "NNY", "TER", "NTX", "NV",  "OH",  "OK",  "ONE", "ONN", "ONS", "OR",
    "ORG", "PAC", "PR",  "QC",  "RI",  "SB",  "SC",  "SCV", "SD",  "SDG", "SF",  "SFL", "SJV",
    "SK",  "SNJ", "STX", "SV",  "TN",  "UT",  "VA",  "VI",  "VT",  "WCF", "WI",  "WMA", "WNY",
    "WPA", "WTX", "WV",  "WWA", "WY",  "DX",  "PE",  "NB"};
// Sent as 8000 plus the 1-based position, so MA, the 21st, goes out as 8021; inserting or
// reordering entries changes what receivers read.
constexpr std::array<std::string_view, 73> kStates = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT",  "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA",
    "KS", "KY", "LA", "ME", "MD", "MA", "MI",  "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ",
    "NM", "NY", "NC", "ND", "OH", "OK", "OR",  "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT",
    "VA", "WA", "WV", "WI", "WY", "NB", "NS",  "QC", "ON", "MB", "SK", "AB", "BC", "NWT", "NF",
    "LB", "NU", "YT", "PEI", "DC", "DR", "FR", "GD", "GR", "OV", "ZH", "ZL", "X01"};

// Big-endian bit stream over the 10 payload bytes.
class BitWriter {
 public:
  // The buffer is cleared because put only ORs one bits in; the three bits after the 77 thus stay
  // zero.
  explicit BitWriter(uint8_t* out) : out_(out) { std::memset(out_, 0, 10); }
  // Appends the low `bits` bits of value, highest first. The position is not checked against the
  // 10 bytes, so the widths a packer writes must add up to 77.
  void put(u128 value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if ((value >> i) & 1) out_[pos_ / 8] |= uint8_t(0x80 >> (pos_ % 8));
      ++pos_;
    }
  }

 private:
  uint8_t* out_;
  int pos_ = 0;
};

// Fields come back intact only when read in the order and widths they were written; reads must
// stay within the 80 bits.
class BitReader {
 public:
  explicit BitReader(const uint8_t* in) : in_(in) {}
  u128 get(int bits) {
    u128 v = 0;
    for (int i = 0; i < bits; ++i, ++pos_) v = (v << 1) | ((in_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return v;
  }
  uint32_t get32(int bits) { return uint32_t(get(bits)); }

 private:
  const uint8_t* in_;
  int pos_ = 0;
};

int index_in(std::string_view alphabet, char c) {
  auto p = alphabet.find(c);
  return p == std::string_view::npos ? -1 : int(p);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) words.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// A call sign the 28-bit field carries in full: one or two prefix characters, a digit, up to
// three letters. Returns its six-character aligned form (digit in the third place).
std::optional<std::string> standard_form(const std::string& call) {
  // The codes of calls beginning with Q stand for 3X calls, so no Q call is sent as itself. 3DA0
  // and 3X-letter calls, which those stand-ins were meant for, go as nonstandard calls as WSJT-X
  // sends them: receivers would otherwise show a call nobody sent (3D0.., Q..).
  if (call.size() < 3 || call.size() > 6 || call[0] == 'Q') return std::nullopt;
  std::string s;
  // A digit in third place wins over one in second: PA3XYZ stays as it is, while K1ABC gets a
  // leading blank that moves its digit to the third place.
  if (is_digit(call[2])) s = call;
  else if (is_digit(call[1])) s = " " + call;
  else return std::nullopt;
  if (s.size() > 6) return std::nullopt;
  s.resize(6, ' ');
  if (index_in(kA37, s[0]) < 0 || index_in(kA36, s[1]) < 0 || !is_digit(s[2])) return std::nullopt;
  bool space = false;
  for (int i = 3; i < 6; ++i) {
    if (s[i] == ' ') space = true;
    else if (!is_letter(s[i]) || space) return std::nullopt;
  }
  return s;
}

// The index must be above 0 because position 0 is the blank, which only serves as padding.
// pack_c58 relies on the limit of 11 characters when it computes its padding.
bool valid_hash_call(std::string_view call) {
  if (call.empty() || call.size() > 11) return false;
  return std::all_of(call.begin(), call.end(), [](char c) { return index_in(kA38, c) > 0; });
}

// "<CALL>" -> "CALL".
std::optional<std::string> bracketed(std::string_view w) {
  // The placeholder <...> is refused too, as the dot is not in kA38, so a message rendered with an
  // unknown hash cannot be packed again.
  if (w.size() < 3 || w.front() != '<' || w.back() != '>') return std::nullopt;
  std::string call(w.substr(1, w.size() - 2));
  if (!valid_hash_call(call)) return std::nullopt;
  return call;
}

// Mixed radix with bases 37, 36, 10, 27, 27, 27. K1ABC, aligned with a leading blank, runs through
// 20, 201, 5428, 146558 and 3957069; adding 6257896 gives 10214965.
std::optional<uint32_t> pack_standard_call(const std::string& call) {
  auto s = standard_form(call);
  if (!s) return std::nullopt;
  uint32_t n = index_in(kA37, (*s)[0]);
  n = n * 36 + index_in(kA36, (*s)[1]);
  n = n * 10 + index_in(kA36, (*s)[2]);
  for (int i = 3; i < 6; ++i) n = n * 27 + index_in(kA27, (*s)[i]);
  return kTokens + kMax22 + n;
}

// A call word of a 28-bit field: a standard call or a hashed "<call>".
std::optional<uint32_t> pack_call28(const std::string& w) {
  if (auto h = bracketed(w)) return kTokens + call_hash(*h, 22);
  return pack_standard_call(w);
}

// FN42 gives (5 * 18 + 13) * 100 + 42 = 10342; the largest, RR99, gives 32399, just below
// kMaxGrid4.
std::optional<uint32_t> pack_grid4(std::string_view g) {
  if (g.size() != 4 || g[0] < 'A' || g[0] > 'R' || g[1] < 'A' || g[1] > 'R' || !is_digit(g[2]) ||
      !is_digit(g[3]))
    return std::nullopt;
  return uint32_t(((g[0] - 'A') * 18 + (g[1] - 'A')) * 100 + (g[2] - '0') * 10 + (g[3] - '0'));
}

std::optional<int> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int sign = 1;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    i = 1;
  }
  // At most four digits may follow the sign, so the int cannot overflow; a lone sign fails.
  if (i >= s.size() || s.size() - i > 4) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return sign * v;
}

// A signed report such as "-10" or "+05" (the sign is required).
std::optional<int> parse_report(std::string_view s) {
  if (s.size() < 2 || s.size() > 3 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  return parse_int(s);
}

// Strips a "/R" or "/P" suffix; returns the suffix letter or 0.
char strip_suffix(std::string& call) {
  if (call.size() > 2 && call[call.size() - 2] == '/' && (call.back() == 'R' || call.back() == 'P')) {
    char c = call.back();
    call.resize(call.size() - 2);
    return c;
  }
  return 0;
}

// ---- packing of each type ----

enum class Fit { No, Packed, Bad };

// Types 1 and 2: two calls (or a CQ/QRZ/DE token and a call), then a locator, report or
// acknowledgement. Bad: the words have this shape but a field no receiver reads back, and WSJT-X
// refuses the text rather than sending it as free text.
Fit pack_standard(const std::vector<std::string>& w, uint8_t* out) {
  size_t i = 0;
  uint32_t n28a;
  if (w.empty()) return Fit::No;
  if (w[0] == "CQ" && w.size() >= 3 && (all_of(w[1], is_digit) && w[1].size() == 3)) {
    n28a = 3 + std::stoi(w[1]);
    i = 2;
  } else if (w[0] == "CQ" && w.size() >= 3 && all_of(w[1], is_letter) && w[1].size() <= 4 &&
             !pack_grid4(w[2]) && w[2] != "RRR" && w[2] != "RR73" && w[2] != "73") {
    // One to four letters after CQ are right-aligned in base 27 and counted from 1003: DX gives 4
    // * 27 + 24 = 132, hence code 1135. The word is not taken this way when a locator or
    // acknowledgement follows, since it then stands where the call belongs.
    uint32_t n = 0;
    std::string padded = std::string(4 - w[1].size(), ' ') + w[1];
    for (char c : padded) n = n * 27 + index_in(kA27, c);
    n28a = 1003 + n;
    i = 2;
  } else if (w[0] == "CQ" || w[0] == "DE" || w[0] == "QRZ") {
    n28a = w[0] == "DE" ? 0 : w[0] == "QRZ" ? 1 : 2;
    i = 1;
  } else {
    i = 0;
    n28a = 0;
  }
  bool token = i > 0;
  char sa = 0;
  if (!token) {
    // A word that is neither a standard nor a bracketed call gives No rather than Bad, so that the
    // nonstandard and free-text packers still get their turn.
    std::string c = w[0];
    sa = strip_suffix(c);
    auto n = pack_call28(c);
    if (!n) return Fit::No;
    n28a = *n;
    i = 1;
  }
  if (i >= w.size()) return Fit::No;
  std::string c2 = w[i++];
  char sb = strip_suffix(c2);
  auto n28b = pack_call28(c2);
  if (!n28b) return Fit::No;
  // One message type covers both calls and decides whether their suffix bits mean /R or /P, so two
  // different suffixes cannot be sent together.
  if (sa && sb && sa != sb) return Fit::No;
  char suffix = sa ? sa : sb;
  uint32_t ir = 0, g15 = kMaxGrid4 + 1;
  if (i < w.size() && w[i] == "R" && i + 1 < w.size() && pack_grid4(w[i + 1])) {
    ir = 1;
    ++i;
  }
  if (i < w.size()) {
    const std::string& x = w[i++];
    // "RR73" is also a valid locator, and is sent as one.
    if (x == "RRR") g15 = kMaxGrid4 + 2;
    else if (x == "73") g15 = kMaxGrid4 + 4;
    else if (auto g = pack_grid4(x)) g15 = *g;
    else {
      std::string_view r = x;
      if (r.starts_with("R")) {
        ir = 1;
        r.remove_prefix(1);
      }
      auto rep = parse_report(r);
      if (!rep) return Fit::No;
      // Offsets from kMaxGrid4: -10 gives 25, +50 gives 85, then -50 gives 86 and -31 gives 105.
      // unpack_standard undoes the wrap by subtracting 101 from values above 50.
      if (*rep < -50 || *rep > 50) return Fit::Bad;
      // -30...+50 lie above the acknowledgements; -50...-31 take the codes after +50.
      g15 = kMaxGrid4 + uint32_t(*rep + 35 + (*rep < -30 ? 101 : 0));
    }
  }
  if (i != w.size()) return Fit::No;
  // A CQ carries a locator or nothing: receivers read any other third field of a CQ as a bad
  // message. DE and QRZ take every form, with or without "R".
  const bool cq = token && w[0] == "CQ";
  if (cq && (ir || g15 > kMaxGrid4 + 1)) return Fit::Bad;
  BitWriter bw(out);
  bw.put(n28a, 28);
  bw.put(sa ? 1 : 0, 1);
  bw.put(*n28b, 28);
  bw.put(sb ? 1 : 0, 1);
  bw.put(ir, 1);
  bw.put(g15, 15);
  // Type 2 means /P; type 1 serves both /R and calls without a suffix.
  bw.put(suffix == 'P' ? 2 : 1, 3);
  return Fit::Packed;
}

// Right-aligned in 11 base-38 places, unlike call_hash, which pads at the end. 38^11 is below
// 2^58, so the value fits. A call longer than 11 characters would make the padding length
// underflow.
u128 pack_c58(std::string_view call) {
  std::string s = std::string(11 - call.size(), ' ') + std::string(call);
  u128 n = 0;
  for (char c : s) n = n * 38 + index_in(kA38, c);
  return n;
}

// Type 4: one call not fitting 28 bits in full, the other hashed (or a CQ).
bool pack_nonstandard(const std::vector<std::string>& w, uint8_t* out) {
  uint32_t r2 = 0, icq = 0, iflip = 0, h12 = 0;
  std::string full;
  if (w.size() == 2 && w[0] == "CQ") {
    if (!valid_hash_call(w[1])) return false;
    icq = 1;
    full = w[1];
    h12 = call_hash(full, 12);
  } else if (w.size() == 2 || w.size() == 3) {
    if (w.size() == 3) {
      if (w[2] == "RRR") r2 = 1;
      else if (w[2] == "RR73") r2 = 2;
      else if (w[2] == "73") r2 = 3;
      else return false;
    }
    // Exactly one of the two must be bracketed. The flip bit records the order: it stays 0 when
    // the hashed call comes first and is 1 when the full call does.
    auto ha = bracketed(w[0]), hb = bracketed(w[1]);
    if (ha && !hb && valid_hash_call(w[1])) {
      h12 = call_hash(*ha, 12);
      full = w[1];
    } else if (hb && !ha && valid_hash_call(w[0])) {
      h12 = call_hash(*hb, 12);
      full = w[0];
      iflip = 1;
    } else {
      // Unless one call is marked as the hashed one, WSJT-X sends two calls as free text.
      return false;
    }
  } else {
    return false;
  }
  BitWriter bw(out);
  bw.put(h12, 12);
  bw.put(pack_c58(full), 58);
  bw.put(iflip, 1);
  bw.put(r2, 2);
  bw.put(icq, 1);
  bw.put(4, 3);
  return true;
}

// Type 0.1: "K1ABC RR73; W9XYZ <KH1/KH7Z> -08".
bool pack_dxpedition(const std::vector<std::string>& w, uint8_t* out) {
  if (w.size() != 5 || w[1] != "RR73;") return false;
  auto a = pack_call28(w[0]), b = pack_call28(w[2]);
  auto h = bracketed(w[3]);
  auto r = parse_report(w[4]);
  if (!a || !b || !h || !r) return false;
  // Five bits carry the report in steps of two: -8 gives 11, which reads back as 11 * 2 - 30 = -8.
  // An odd -7 also gives 11, and values outside -30...+32 are clamped.
  int r5 = std::clamp((*r + 30) / 2, 0, 31);
  BitWriter bw(out);
  bw.put(*a, 28);
  bw.put(*b, 28);
  bw.put(call_hash(*h, 10), 10);
  bw.put(r5, 5);
  bw.put(1, 3);
  bw.put(0, 3);
  return true;
}

// Types 0.3 and 0.4: ARRL Field Day, "K1ABC W9XYZ [R] 6A WI".
bool pack_field_day(const std::vector<std::string>& w, uint8_t* out) {
  if (w.size() != 4 && w.size() != 5) return false;
  uint32_t ir = w.size() == 5;
  if (ir && w[2] != "R") return false;
  const std::string& cls = w[w.size() - 2];
  const std::string& sec = w.back();
  if (cls.size() < 2 || cls.size() > 3) return false;
  char k = cls.back();
  auto ntx = parse_int(cls.substr(0, cls.size() - 1));
  // parse_int accepts a sign, so the first character is tested for a digit as well; otherwise +6A
  // would pass.
  if (k < 'A' || k > 'F' || !ntx || *ntx < 1 || *ntx > 32 || !is_digit(cls[0])) return false;
  auto it = std::find(kSections.begin(), kSections.end(), sec);
  if (it == kSections.end()) return false;
  auto a = pack_call28(w[0]), b = pack_call28(w[1]);
  if (!a || !b) return false;
  BitWriter bw(out);
  bw.put(*a, 28);
  bw.put(*b, 28);
  bw.put(ir, 1);
  // Four bits hold only 16 numbers, so the subtype written below supplies the rest: 6A sends 5
  // with subtype 3, 17A sends 0 with subtype 4.
  bw.put(uint32_t((*ntx - 1) % 16), 4);
  bw.put(uint32_t(k - 'A'), 3);
  bw.put(uint32_t(it - kSections.begin() + 1), 7);
  bw.put(*ntx > 16 ? 4 : 3, 3);
  bw.put(0, 3);
  return true;
}

// Type 3: ARRL RTTY Roundup, "[TU;] K1ABC W9XYZ [R] 579 MA|0013".
bool pack_rtty(std::vector<std::string> w, uint8_t* out) {
  // The words are taken by value because the optional TU; and R are erased here, leaving the same
  // four in every case: two calls, report and exchange.
  uint32_t tu = 0, ir = 0;
  if (!w.empty() && w[0] == "TU;") {
    tu = 1;
    w.erase(w.begin());
  }
  if (w.size() == 5 && w[2] == "R") {
    ir = 1;
    w.erase(w.begin() + 2);
  }
  if (w.size() != 4) return false;
  const std::string& rst = w[2];
  if (rst.size() != 3 || rst[0] != '5' || rst[2] != '9' || rst[1] < '2' || rst[1] > '9') return false;
  uint32_t s13;
  auto it = std::find(kStates.begin(), kStates.end(), w[3]);
  if (it != kStates.end()) {
    s13 = 8000 + uint32_t(it - kStates.begin() + 1);
  } else if (all_of(w[3], is_digit) && w[3].size() <= 4) {
    // Four digits at most, so stoi cannot go out of range; the limit of 7999 keeps serials clear
    // of the codes for states.
    s13 = std::stoi(w[3]);
    if (s13 > 7999) return false;
  } else {
    return false;
  }
  std::string c1 = w[0], c2 = w[1];
  if (!pack_standard_call(c1) && !bracketed(c1)) return false;
  auto a = pack_call28(c1), b = pack_call28(c2);
  if (!a || !b) return false;
  BitWriter bw(out);
  bw.put(tu, 1);
  bw.put(*a, 28);
  bw.put(*b, 28);
  bw.put(ir, 1);
  bw.put(uint32_t(rst[1] - '2'), 3);
  bw.put(s13, 13);
  bw.put(3, 3);
  return true;
}

// Type 5: EU VHF contest, "<PA3XYZ> <G4ABC/P> R 590003 IO91NP".
bool pack_eu_vhf(const std::vector<std::string>& w, uint8_t* out) {
  if (w.size() != 4 && w.size() != 5) return false;
  uint32_t ir = w.size() == 5;
  if (ir && w[2] != "R") return false;
  auto a = bracketed(w[0]), b = bracketed(w[1]);
  const std::string& ex = w[w.size() - 2];
  const std::string& g = w.back();
  if (!a || !b || ex.size() != 6 || !all_of(ex, is_digit) || ex[0] != '5' || ex[1] < '2') return false;
  if (g.size() != 6 || g[0] < 'A' || g[0] > 'R' || g[1] < 'A' || g[1] > 'R' || !is_digit(g[2]) ||
      !is_digit(g[3]) || g[4] < 'A' || g[4] > 'X' || g[5] < 'A' || g[5] > 'X')
    return false;
  int serial = std::stoi(ex.substr(2));
  if (serial > 2047) return false;
  // Mixed radix 18, 18, 10, 10, 24, 24: IO91NP gives 15891 for IO91, then 381397 with N and
  // 9153543 with P, which fits 25 bits.
  uint32_t g25 = (((uint32_t(g[0] - 'A') * 18 + (g[1] - 'A')) * 10 + (g[2] - '0')) * 10 + (g[3] - '0'));
  g25 = (g25 * 24 + (g[4] - 'A')) * 24 + (g[5] - 'A');
  BitWriter bw(out);
  // Both calls travel only as hashes, the first with 12 bits and the second with 22, so a receiver
  // must already know them to show them.
  bw.put(call_hash(*a, 12), 12);
  bw.put(call_hash(*b, 22), 22);
  bw.put(ir, 1);
  bw.put(uint32_t(ex[1] - '2'), 3);
  bw.put(uint32_t(serial), 11);
  bw.put(g25, 25);
  bw.put(5, 3);
  return true;
}

// Type 0.5: up to 18 hexadecimal digits, 71 bits.
bool pack_telemetry(std::string_view text, uint8_t* out) {
  if (text.empty() || text.size() > 18) return false;
  u128 v = 0;
  for (char c : text) {
    int d = index_in("0123456789ABCDEF", c);
    if (d < 0) return false;
    v = (v << 4) | u128(d);
  }
  // Eighteen digits are 72 bits, one too many, so a text of full length must start with 0...7.
  if (v >> 71) return false;
  BitWriter bw(out);
  bw.put(v, 71);
  bw.put(5, 3);
  bw.put(0, 3);
  return true;
}

// Type 0.0: free text of 13 characters, right-aligned.
bool pack_free_text(std::string_view text, uint8_t* out) {
  if (text.size() > 13) return false;
  // 42^13 is below 2^71, so any 13 characters of the alphabet fit. Angle brackets are not among
  // them, which keeps a message with a bracketed call from becoming free text.
  std::string s = std::string(13 - text.size(), ' ') + std::string(text);
  u128 v = 0;
  for (char c : s) {
    int d = index_in(kA42, c);
    if (d < 0) return false;
    v = v * 42 + u128(d);
  }
  BitWriter bw(out);
  bw.put(v, 71);
  bw.put(0, 6);
  return true;
}

// ---- rendering ----

std::string lookup(const HashInterface* hashes, HashType type, uint32_t hash) {
  // Zeroed first, so that a callback that reports success but writes no name still leads to the
  // placeholder. Both the interface and its lookup member may be null.
  char buf[16] = {};
  if (hashes && hashes->lookup && hashes->lookup(hashes->context, type, hash, buf) && buf[0])
    return "<" + std::string(buf) + ">";
  return "<...>";
}

void save(const HashInterface* hashes, const std::string& call) {
  if (hashes && hashes->save && valid_hash_call(call)) hashes->save(hashes->context, call.c_str(), call_hash(call, 22));
}

// A 28-bit call field; `is_call` tells whether it held a call sign (not a token).
std::optional<std::string> unpack_call28(uint32_t n, const HashInterface* hashes, bool& is_call) {
  is_call = false;
  if (n < kTokens) {
    if (n == 0) return "DE";
    if (n == 1) return "QRZ";
    if (n == 2) return "CQ";
    if (n < 1003) return fmt::format("CQ {:03}", n - 3);
    if (n < 1003 + 27 * 27 * 27 * 27) {
      n -= 1003;
      char s[5] = {};
      for (int i = 3; i >= 0; --i) {
        s[i] = kA27[n % 27];
        n /= 27;
      }
      std::string letters = trim(s);
      // Padding goes in front of the letters when packing, so a blank between them is a code
      // pack_standard never produces. Code 1135 leaves 132, which yields X, then D, then two
      // blanks.
      if (letters.find(' ') != std::string::npos) return std::nullopt;
      return "CQ " + letters;
    }
    return std::nullopt;
  }
  n -= kTokens;
  if (n < kMax22) {
    is_call = true;
    return lookup(hashes, HashType::k22, n);
  }
  n -= kMax22;
  char s[7] = {};
  s[5] = kA27[n % 27], n /= 27;
  s[4] = kA27[n % 27], n /= 27;
  s[3] = kA27[n % 27], n /= 27;
  s[2] = kA36[n % 10], n /= 10;
  s[1] = kA36[n % 36], n /= 36;
  if (n >= 37) return std::nullopt;
  s[0] = kA37[n];
  std::string call = trim(s);
  if (call.size() < 3 || call.find(' ') != std::string::npos) return std::nullopt;
  if (call.starts_with("3D0") && call.size() > 3) call = "3DA0" + call.substr(3);
  else if (call[0] == 'Q' && is_letter(call[1])) call = "3X" + call.substr(1);
  is_call = true;
  save(hashes, call);
  return call;
}

// Used for message types whose call fields admit no CQ, DE or QRZ; a hashed call still passes,
// even when its name is unknown.
std::optional<std::string> unpack_standard_call(uint32_t n, const HashInterface* hashes) {
  bool is_call;
  auto c = unpack_call28(n, hashes, is_call);
  if (!c || !is_call) return std::nullopt;
  return c;
}

std::string report(int v) { return fmt::format("{}{:02}", v < 0 ? '-' : '+', std::abs(v)); }

// Inverse of pack_grid4; g must be below kMaxGrid4, or the first letter would run past R.
std::string grid4(uint32_t g) {
  std::string s(4, ' ');
  s[3] = char('0' + g % 10), g /= 10;
  s[2] = char('0' + g % 10), g /= 10;
  s[1] = char('A' + g % 18), g /= 18;
  s[0] = char('A' + g);
  return s;
}

std::expected<std::string, std::string> fail(std::string_view why) { return std::unexpected(std::string(why)); }

std::expected<std::string, std::string> unpack_standard(BitReader& br, int i3, const HashInterface* hashes) {
  // Declarators are evaluated from left to right, so these reads follow the payload order.
  // Arguments of one function call have no such guaranteed order, so reads must not be moved into
  // one.
  uint32_t n28a = br.get32(28), ipa = br.get32(1), n28b = br.get32(28), ipb = br.get32(1);
  uint32_t ir = br.get32(1), g15 = br.get32(15);
  bool ca, cb;
  auto a = unpack_call28(n28a, hashes, ca);
  auto b = unpack_call28(n28b, hashes, cb);
  if (!a || !b || !cb) return fail("bad call");
  const char* suffix = i3 == 1 ? "/R" : "/P";
  if (ipa) {
    if (!ca) return fail("suffix on a token");
    *a += suffix;
  }
  if (ipb) *b += suffix;
  if (!ca && ir) return fail("R after a token");
  std::string msg = *a + " " + *b;
  if (g15 < kMaxGrid4) {
    msg += ir ? " R " : " ";
    msg += grid4(g15);
  } else {
    uint32_t irpt = g15 - kMaxGrid4;
    if (irpt == 2) msg += " RRR";
    else if (irpt == 3) msg += " RR73";
    else if (irpt == 4) msg += " 73";
    else if (irpt >= 5) {
      int v = int(irpt) - 35;
      // Offset 101 gives 66 here, and so -35.
      if (v > 50) v -= 101;
      msg += ir ? " R" : " ";
      msg += report(v);
    }
  }
  return msg;
}

std::expected<std::string, std::string> unpack_nonstandard(BitReader& br, const HashInterface* hashes) {
  uint32_t h12 = br.get32(12);
  u128 n58 = br.get(58);
  uint32_t iflip = br.get32(1), r2 = br.get32(2), icq = br.get32(1);
  char s[12] = {};
  for (int i = 10; i >= 0; --i) {
    s[i] = kA38[int(n58 % 38)];
    n58 /= 38;
  }
  // 58 bits reach beyond 38^11, so a remainder means a value that pack_c58 cannot produce.
  if (n58 != 0) return fail("call out of range");
  std::string full = trim(s);
  if (full.empty() || full.find(' ') != std::string::npos) return fail("bad call");
  // Done before the CQ case returns, so that the caller's memory can resolve a later message
  // carrying only this call's hash.
  save(hashes, full);
  if (icq) return "CQ " + full;
  std::string hashed = lookup(hashes, HashType::k12, h12);
  std::string msg = iflip ? full + " " + hashed : hashed + " " + full;
  static constexpr const char* kAck[] = {"", " RRR", " RR73", " 73"};
  return msg + kAck[r2];
}

std::expected<std::string, std::string> unpack_free_text(BitReader& br) {
  u128 v = br.get(71);
  char s[14] = {};
  for (int i = 12; i >= 0; --i) {
    s[i] = kA42[int(v % 42)];
    v /= 42;
  }
  // 71 bits likewise reach beyond 42^13. A text of nothing but blanks is accepted and gives an
  // empty string.
  if (v != 0) return fail("text out of range");
  return trim(s);
}

}  // namespace

// Reads the call as 11 base-38 digits padded at the end, multiplies modulo 2^64 and keeps the top
// bits. The 12-bit hash is therefore the 22-bit one shifted right by 10, and the 10-bit one
// shifted right by 12, so a memory needs to store only the longest. Characters outside kA38 count
// as blanks and those past the 11th are ignored; `bits` must lie in 1...32.
uint32_t call_hash(std::string_view call, int bits) {
  uint64_t n = 0;
  for (int i = 0; i < 11; ++i) {
    char c = i < int(call.size()) ? call[i] : ' ';
    int j = index_in(kA38, c);
    n = n * 38 + uint64_t(j < 0 ? 0 : j);
  }
  return uint32_t((n * 47055833459ULL) >> (64 - bits));
}

std::expected<void, std::string> pack_text(std::string_view text_in, uint8_t payload[10]) {
  std::string text;
  // The cast matters: toupper is undefined for negative char values other than EOF.
  for (char c : text_in) text += char(std::toupper(static_cast<unsigned char>(c)));
  auto words = split(text);
  std::string joined;
  // Free text is packed from the words joined by single blanks, so extra blanks do not count
  // toward its 13 characters.
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  if (words.empty()) return std::unexpected(std::string("empty message"));
  // The order matters: pack_standard must precede pack_nonstandard, which would also accept CQ
  // K1ABC, and free text comes last because it would take short messages of the other types.
  if (pack_dxpedition(words, payload)) return {};
  if (pack_eu_vhf(words, payload)) return {};
  if (pack_field_day(words, payload)) return {};
  if (pack_rtty(words, payload)) return {};
  switch (pack_standard(words, payload)) {
    case Fit::Packed: return {};
    case Fit::Bad: return std::unexpected(fmt::format("bad message: \"{}\"", joined));
    case Fit::No: break;
  }
  if (pack_nonstandard(words, payload)) return {};
  // A single word of hexadecimal digits becomes telemetry before free text is tried, for example
  // 73.
  if (words.size() == 1 && pack_telemetry(words[0], payload)) return {};
  if (pack_free_text(joined, payload)) return {};
  return std::unexpected(fmt::format("message cannot be packed: \"{}\"", joined));
}

bool looks_like_traffic(const uint8_t payload[10]) {
  BitReader tail(payload);
  tail.get(71);
  // n3 is a subtype only when i3 is 0; in the other types those three bits belong to the content.
  const uint32_t n3 = tail.get32(3), i3 = tail.get32(3);
  if (i3 == 3 || i3 == 4 || i3 == 5 || (i3 == 0 && n3 == 5)) return false;
  // Issued call signs carry a letter in their first two characters.
  auto plausible = [](uint32_t n) {
    if (n < kTokens + kMax22) return true;  // a token or a hashed call
    n -= kTokens + kMax22;
    // Dropping the digit and the three letters leaves first * 36 + second: K1ABC gives 20, a blank
    // and K, which passes.
    n /= 27 * 27 * 27 * 10;
    const char second = kA36[n % 36], first = kA37[std::min<uint32_t>(n / 36, 36)];
    return is_letter(first) || is_letter(second);
  };
  BitReader br(payload);
  if (i3 == 1 || i3 == 2) {
    const uint32_t a = br.get32(28);
    // Types 1 and 2 have a suffix bit between the calls; the types tested further down have none.
    br.get32(1);
    return plausible(a) && plausible(br.get32(28));
  }
  if (i3 == 0 && (n3 == 1 || n3 == 3 || n3 == 4)) {
    const uint32_t a = br.get32(28);
    return plausible(a) && plausible(br.get32(28));
  }
  // Free text and the unused types pass as well; unpack_text refuses the latter.
  return true;
}

std::expected<std::string, std::string> unpack_text(const uint8_t payload[10], const HashInterface* hashes) {
  BitReader tail(payload);
  tail.get(71);
  uint32_t n3 = tail.get32(3), i3 = tail.get32(3);
  BitReader br(payload);
  switch (i3) {
    case 0:
      switch (n3) {
        case 0:
          return unpack_free_text(br);
        case 1: {
          auto a = unpack_standard_call(br.get32(28), hashes);
          auto b = unpack_standard_call(br.get32(28), hashes);
          uint32_t h10 = br.get32(10), r5 = br.get32(5);
          if (!a || !b) return fail("bad call");
          return fmt::format("{} RR73; {} {} {}", *a, *b, lookup(hashes, HashType::k10, h10),
                             report(int(r5) * 2 - 30));
        }
        case 3:
        case 4: {
          auto a = unpack_standard_call(br.get32(28), hashes);
          auto b = unpack_standard_call(br.get32(28), hashes);
          uint32_t ir = br.get32(1), n4 = br.get32(4), k3 = br.get32(3), s7 = br.get32(7);
          // Three bits reach past class F and seven bits past the last section, so both need a
          // range check; section 0 does not exist.
          if (!a || !b || k3 > 5 || s7 < 1 || s7 > kSections.size()) return fail("bad field");
          return fmt::format("{} {} {}{}{} {}", *a, *b, ir ? "R " : "", n4 + 1 + (n3 == 4 ? 16 : 0),
                             char('A' + k3), kSections[s7 - 1]);
        }
        case 5: {
          u128 v = br.get(71);
          std::string hex;
          // Eighteen digits cover the 71 bits. Leading zeros are then dropped, so 00AB reads back
          // as AB, and a zero value as a single 0.
          for (int i = 17; i >= 0; --i) hex += "0123456789ABCDEF"[int((v >> (4 * i)) & 15)];
          auto p = hex.find_first_not_of('0');
          return p == std::string::npos ? std::string("0") : hex.substr(p);
        }
        default:
          return fail("unused message type");
      }
    case 1:
    case 2:
      return unpack_standard(br, int(i3), hashes);
    case 3: {
      uint32_t tu = br.get32(1);
      auto a = unpack_standard_call(br.get32(28), hashes);
      auto b = unpack_standard_call(br.get32(28), hashes);
      uint32_t ir = br.get32(1), r3 = br.get32(3), s13 = br.get32(13);
      if (!a || !b) return fail("bad call");
      std::string exch;
      // States start at 8001, hence the index below: 8021 gives entry 20, MA.
      if (s13 > 8000) {
        if (s13 - 8000 > kStates.size()) return fail("bad state");
        exch = std::string(kStates[s13 - 8001]);
      } else {
        exch = fmt::format("{:04}", s13);
      }
      return fmt::format("{}{} {} {}5{}9 {}", tu ? "TU; " : "", *a, *b, ir ? "R " : "", r3 + 2, exch);
    }
    case 4:
      return unpack_nonstandard(br, hashes);
    case 5: {
      uint32_t h12 = br.get32(12), h22 = br.get32(22), ir = br.get32(1), r3 = br.get32(3);
      uint32_t serial = br.get32(11), g25 = br.get32(25);
      char g[7] = {};
      g[5] = char('A' + g25 % 24), g25 /= 24;
      g[4] = char('A' + g25 % 24), g25 /= 24;
      g[3] = char('0' + g25 % 10), g25 /= 10;
      g[2] = char('0' + g25 % 10), g25 /= 10;
      g[1] = char('A' + g25 % 18), g25 /= 18;
      // 25 bits hold more than the 18662400 possible locators, so what is left for the first
      // letter may run past R.
      if (g25 >= 18) return fail("bad locator");
      g[0] = char('A' + g25);
      return fmt::format("{} {} {}5{}{:04} {}", lookup(hashes, HashType::k12, h12),
                         lookup(hashes, HashType::k22, h22), ir ? "R " : "", r3 + 2, serial, g);
    }
    default:
      return fail("unused message type");
  }
}

}  // namespace corvid::ft8::kit
