// Choosing a profile for a wanted frequency when the server never said which band a profile
// covers: its name is all there is ("40m 7.0-7.2 MHz", "Air Band", "КВ 3.5-30 МГц").
#include "corvid/adif/band.hpp"
#include "corvid/openwebrx/server.hpp"
#include "corvid/util/text.hpp"

#include "unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvid::openwebrx {
namespace {

constexpr std::array<std::string_view, 9> kUnits{"m",  "cm", "mhz", "khz", "ghz",
                                                 "м",  "см", "мгц", "кгц"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_number_piece(std::string_view piece) {
  return std::ranges::all_of(piece, [](char c) { return is_ascii_digit(c) || c == ',' || c == '.'; });
}

// A token as number and unit: split at the first ASCII letter or non-ASCII byte; a decimal
// comma reads as a point. The number is nothing when it does not parse.
struct NumberUnit {
  std::optional<double> number;
  std::string_view unit;
};

NumberUnit split_number(std::string_view token) {
  std::size_t cut = 0;
  while (cut < token.size()) {
    const auto c = static_cast<unsigned char>(token[cut]);
    if (c >= 0x80 || is_ascii_letter(c)) break;
    ++cut;
  }
  std::string number(token.substr(0, cut));
  std::ranges::replace(number, ',', '.');
  return {util::parse_double(number), token.substr(cut)};
}

// kHz per unit for the frequency units; nothing for others ("m" is a wavelength).
std::optional<double> unit_khz(std::string_view unit) {
  if (unit == "ghz") return 1e6;
  if (unit == "mhz" || unit == "мгц") return 1e3;
  if (unit == "khz" || unit == "кгц") return 1.0;
  return std::nullopt;
}

// A bare number's unit is guessed from its size: 7.1 is MHz, 7100 kHz, 7100000 Hz.
double bare_number_khz(double v) {
  if (v < 1000.0) return v * 1000.0;
  if (v < 1e6) return v;
  return v / 1000.0;
}

std::optional<double> token_khz(std::string_view token) {
  const auto [number, unit] = split_number(token);
  if (!number) return std::nullopt;
  if (unit.empty()) return bare_number_khz(*number);
  if (const auto scale = unit_khz(unit)) return *number * *scale;
  return std::nullopt;
}

// "40m", "70cm", and a lone "m".
bool is_band_designation(std::string_view token) {
  std::size_t digits = 0;
  while (digits < token.size() && is_ascii_digit(token[digits])) ++digits;
  const std::string_view unit = token.substr(digits);
  return unit == "m" || (digits > 0 && unit == "cm");
}

bool is_region_keyword(std::string_view token, double f) {
  const auto any_of = [&](std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, token) != words.end();
  };
  if (f < 30000.0 && any_of({"shortwave", "hf", "kw", "кв"})) return true;
  if (f >= 118000.0 && f < 137000.0 && any_of({"air", "avia", "airband", "авиа"})) return true;
  if (f >= 26000.0 && f < 28000.0 && any_of({"cb", "11m"})) return true;
  return false;
}

}  // namespace

std::vector<std::string> band_tokens(std::string_view name) {
  std::vector<std::string> pieces;
  std::string piece;
  const auto flush = [&] {
    const std::size_t first = piece.find_first_not_of(",.");
    if (first != std::string::npos) {
      const std::size_t last = piece.find_last_not_of(",.");
      pieces.push_back(piece.substr(first, last - first + 1));
    }
    piece.clear();
  };
  for (char32_t c : util::utf8_code_points(lower_unicode(name))) {
    if (is_alphanumeric(c) || c == ',' || c == '.') {
      util::append_utf8(piece, c);
    } else {
      flush();
    }
  }
  flush();

  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (is_number_piece(pieces[i]) && i + 1 < pieces.size() &&
        std::ranges::find(kUnits, pieces[i + 1]) != kUnits.end()) {
      tokens.push_back(pieces[i] + pieces[i + 1]);
      ++i;
    } else {
      tokens.push_back(std::move(pieces[i]));
    }
  }
  return tokens;
}

int tokens_score(const std::vector<std::string>& tokens, double f) {
  const std::optional<std::string> band = adif::band_from_freq(f / 1000.0);
  bool mismatch = false;
  bool weak = false;

  // A stated range ("7.0 7.2mhz") decides at once, with 300 kHz of slack at each end; pairs far
  // apart above 2 MHz are two separate frequencies, not a range.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto a = token_khz(tokens[i]);
    const auto b = token_khz(tokens[i + 1]);
    if (!a || !b || !(*a < *b) || !(*a <= 2000.0 || *b / *a < 4.0)) continue;
    if (*a - 300.0 <= f && f <= *b + 300.0) return 2;
    mismatch = true;
  }

  for (const std::string& token : tokens) {
    if (band && token == *band) return 2;
    if (is_band_designation(token)) {
      mismatch = true;
      continue;
    }
    if (is_region_keyword(token, f)) {
      weak = true;
      continue;
    }
    const auto [number, unit] = split_number(token);
    if (!number) continue;
    double khz = 0.0;
    if (unit.empty()) {
      if (*number < 10.0) continue;  // a channel or index number, not a frequency
      khz = bare_number_khz(*number);
    } else if (const auto scale = unit_khz(unit)) {
      khz = *number * *scale;
    } else {
      continue;
    }
    if (std::abs(khz - f) <= 0.02 * khz + 300.0) return 2;
    mismatch = true;
  }
  return weak && !mismatch ? 1 : 0;
}

std::vector<std::string> tune_profile(const Server& server, double f) {
  std::vector<std::string> ids;
  for (const Profile& profile : server.profiles) {
    if (profile.range && profile.range->first <= f && f <= profile.range->second) {
      ids.push_back(profile.id);
    }
  }
  struct Guess {
    int score;
    const std::string* id;
  };
  std::vector<Guess> guesses;
  for (const Profile& profile : server.profiles) {
    if (profile.range || std::ranges::find(ids, profile.id) != ids.end()) continue;
    if (const int score = tokens_score(band_tokens(profile.name), f); score > 0) {
      guesses.push_back({score, &profile.id});
    }
  }
  std::ranges::stable_sort(guesses, std::greater{}, &Guess::score);
  for (const Guess& guess : guesses) ids.push_back(*guess.id);
  std::erase(ids, server.current);
  return ids;
}

}  // namespace corvid::openwebrx
