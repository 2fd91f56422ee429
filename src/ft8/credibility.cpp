#include "credibility.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvid::ft8 {

namespace {

// A message with oddities found by ordered statistics must contradict fewer and weaker received
// soft bits (rms 2.83) than that step itself allows (36 of each), and its sync tones must stand
// out further than they need to there (2.5). Over 10 hours each of dithered silence and white
// noise, the codewords of noise that passed the CRC under ordered statistics contradicted 25 to
// 36 bits, summing to 19 to 36, at sync ratios of 2.5 to 3.4; of the real signals at the decoding
// threshold that needed the step on the sweep files, two in three met all three bounds. Under the
// CQ hypothesis, whose 32 assumed bits widen the distances of real decodes to 50, the sync bound
// alone holds (half of them met it, the one noise decode of that step had 2.2).
constexpr float kOddMaxDistance = 28.0f;
constexpr int kOddMaxHardErrors = 30;
constexpr float kOddMinSyncRatio = 3.0f;
// FT4 holds every decode of those steps to that fit, odd or not. Its noise reaches them far more
// often than FT8's (over 10 hours of each kind of noise, 60 and 55 codewords of noise passed the
// CRC, against FT8's one, and 9 of them were plain messages that no oddity tells apart: two
// issued calls and a locator, or a CQ); the closer fit leaves none, as jt9 has 0 and 1, and moves
// FT4's 50 % point on weak signals from -17.8 to -17.6 dB, where jt9 without a-priori calls is.

// Standard messages' four-character locators come first among the values of their last field.
constexpr uint32_t kLocators = 18 * 18 * 10 * 10;
// Latitude fields (the locator's second letter, A = 90-80 S) of the polar caps: A and B, R.
constexpr uint32_t kPolarSouth = 1, kPolarNorth = 17;
// "RR73" travels as the locator of that name, in the northern cap.
constexpr uint32_t kRR73 = ((17 * 18 + 17) * 10 + 7) * 10 + 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }

bool bit(const uint8_t payload[10], int k) { return (payload[k / 8] >> (7 - k % 8)) & 1; }

uint32_t bits(const uint8_t payload[10], int first, int count) {
  uint32_t v = 0;
  for (int k = first; k < first + count; ++k) v = v << 1 | uint32_t(bit(payload, k));
  return v;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A word that may be a call sign: letters and digits (and "/"), at least one of each, three
// characters or more; not a report, not "RR73", not a four-character locator.
bool call_shaped(std::string_view w) {
  if (w.size() < 3 || w == "RR73") return false;
  bool digit = false, letter = false;
  for (char c : w) {
    if (is_digit(c)) digit = true;
    else if (is_letter(c)) letter = true;
    else if (c != '/') return false;
  }
  const bool locator = w.size() == 4 && w[0] >= 'A' && w[0] <= 'R' && w[1] >= 'A' && w[1] <= 'R' && is_digit(w[2]) &&
                       is_digit(w[3]);
  return digit && letter && !locator;
}

// The parts of "PJ4/K1ABC" or "K1ABC/P" that carry a prefix: those with a digit and a letter.
bool parts_issued(std::string_view call) {
  size_t start = 0;
  while (start <= call.size()) {
    size_t slash = call.find('/', start);
    if (slash == std::string_view::npos) slash = call.size();
    const std::string_view part = call.substr(start, slash - start);
    bool digit = false, letter = false;
    for (char c : part) digit |= is_digit(c), letter |= is_letter(c);
    if (digit && letter && part.size() >= 2 && !issued_prefix(part)) return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

bool issued_prefix(std::string_view call) {
  if (call.size() < 2) return false;
  const char a = call[0], b = call[1];
  // Letter and letter: every block but Q's (kept for the Q codes).
  if (is_letter(a) && is_letter(b)) return a != 'Q';
  // Letter and digit: one of the countries with a one-letter prefix, or a letter-and-digit block.
  if (is_letter(a) && is_digit(b)) {
    if (std::strchr("BFGIKMNRW", a) && !(call.size() > 2 && is_digit(call[2]))) return true;
    static constexpr const char* kBlocks[] = {"A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "C2", "C3", "C4",
                                              "C5", "C6", "C7", "C8", "C9", "D2", "D3", "D4", "D5", "D6", "D7",
                                              "D8", "D9", "E2", "E3", "E4", "E5", "E6", "E7", "H2", "H3", "H4",
                                              "H6", "H7", "H8", "H9", "J2", "J3", "J4", "J5", "J6", "J7", "J8",
                                              "L2", "L3", "L4", "L5", "L6", "L7", "L8", "L9", "P2", "P3", "P4",
                                              "P5", "P6", "P7", "P8", "P9", "S0", "S2", "S3", "S5", "S6", "S7",
                                              "S8", "S9", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "V2",
                                              "V3", "V4", "V5", "V6", "V7", "V8", "Y2", "Y3", "Y4", "Y5", "Y6",
                                              "Y7", "Y8", "Y9", "Z2", "Z3", "Z6", "Z8"};
    for (const char* block : kBlocks)
      if (a == block[0] && b == block[1]) return true;
    return false;
  }
  // Digit and letter: 2 to 9 are all allocated; of 0 and 1 only the entities 1A and 1S operate.
  if (is_digit(a) && is_letter(b)) return a >= '2' || (a == '1' && (b == 'A' || b == 'S'));
  return false;
}

Oddities oddities_of(const uint8_t payload[10], std::string_view text) {
  Oddities odd;
  const uint32_t n3 = bits(payload, 71, 3), i3 = bits(payload, 74, 3);
  const std::vector<std::string_view> words = words_of(text);
  for (const auto w : words) odd.unknown_hash |= w == "<...>";
  // Standard messages flag a /R (type 1) or /P (type 2) after each call; "R" before a locator is
  // a VHF contest habit (elsewhere "R" goes with a report).
  if (i3 == 1 || i3 == 2) {
    odd.suffix = bit(payload, 28) || bit(payload, 57);
    const uint32_t g15 = bits(payload, 59, 15);
    if (g15 < kLocators && g15 != kRR73) {
      const uint32_t latitude_field = (g15 / 100) % 18;
      odd.rare_type = bit(payload, 58) || latitude_field <= kPolarSouth || latitude_field >= kPolarNorth;
    }
  }
  // Free text, the contest exchanges (field day, RTTY roundup, EU VHF).
  if ((i3 == 0 && (n3 == 0 || n3 == 3 || n3 == 4)) || i3 == 3 || i3 == 5) odd.rare_type = true;
  // Where calls stand: anywhere in standard, RTTY, DXpedition and nonstandard-call messages;
  // only the first two words of field-day exchanges ("W9XYZ K1ABC R 12A EMA"). Free text,
  // telemetry and the hashed EU VHF exchange hold none spelt out.
  size_t checked = 0;
  if (i3 == 1 || i3 == 2 || i3 == 3 || i3 == 4 || (i3 == 0 && n3 == 1)) checked = words.size();
  if (i3 == 0 && (n3 == 3 || n3 == 4)) checked = std::min<size_t>(2, words.size());
  for (size_t i = 0; i < checked; ++i)
    if (call_shaped(words[i]) && !parts_issued(words[i])) odd.unissued_prefix = true;
  return odd;
}

bool credible(const kit::Fit& fit, const Oddities& odd, kit::Protocol protocol) {
  if (fit.step == kit::Step::Belief) return true;
  if (protocol == kit::Protocol::Ft8 && !odd.any()) return true;
  if (fit.sync_ratio < kOddMinSyncRatio) return false;
  return fit.step == kit::Step::CqHypothesis ||
         (fit.distance < kOddMaxDistance && fit.hard_errors <= kOddMaxHardErrors);
}

}  // namespace corvid::ft8
