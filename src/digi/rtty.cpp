#include "corvid/digi/rtty.hpp"

#include "corvid/digi/goertzel.hpp"
#include "rtty_frame.hpp"

#include <algorithm>
#include <cmath>

namespace corvid::digi {
namespace {

constexpr float kBaud = 45.45f;
constexpr std::size_t kMaxDecisions = 64;
constexpr std::size_t kGridCount = 241;  // 400, 410, ..., 2800 Hz

constexpr std::string_view kLetters[32] = {
    "",  "E", "\n", "A", " ", "S", "I", "U", "", "D", "R", "J", "N", "F", "C", "K",
    "T", "Z", "L",  "W", "H", "Y", "P", "Q", "O", "B", "G", "", "M", "X", "V", ""};
constexpr std::string_view kFigures[32] = {
    "",  "3",  "\n", "-", " ", "'", "8", "7", "", "$", "4", "\a", ",", "!", ":", "(",
    "5", "\"", ")",  "2", "#", "6", "0", "1", "9", "?", "&", "",   ".", "/", ";", ""};

}  // namespace

std::string_view ita2_char(uint8_t code, bool figures) {
  if (code >= 32) return {};
  return figures ? kFigures[code] : kLetters[code];
}

std::optional<Ita2Code> ita2_code(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case '\0': return Ita2Code{0, false, true};
    case '\r': return Ita2Code{8, false, true};
    case '\n': return Ita2Code{2, false, true};
    case ' ': return Ita2Code{4, false, true};
    default: break;
  }
  for (uint8_t code = 0; code < 32; ++code) {
    if (kLetters[code].size() == 1 && kLetters[code][0] == c) return Ita2Code{code, false, false};
    if (kFigures[code].size() == 1 && kFigures[code][0] == c) return Ita2Code{code, true, false};
  }
  return std::nullopt;
}

Rtty::Rtty(uint32_t rate)
    : slot_(static_cast<std::size_t>(std::round(float(rate) / kBaud * 0.125f))),
      rate_(float(rate)) {
  // Rates under about 182 Hz would give empty slots and a demodulator that never advances.
  slot_ = std::max<std::size_t>(slot_, 1);
  for (std::size_t i = 0; i < kGridCount; ++i) grid_freqs_.push_back(400.0f + 10.0f * float(i));
  grid_powers_.resize(kGridCount);
}

TextOut Rtty::push(std::span<const float> samples) {
  if (samples.empty() || rate_ <= 0.0f) return std::nullopt;
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  history_.insert(history_.end(), samples.begin(), samples.end());
  if (float(history_.size()) >= rate_) retune();

  std::string out;
  // Each step needs a whole bit of samples: half of it for the edge-finding decision, all of it
  // for the bit-long one.
  const std::size_t bit = 8 * slot_;
  std::size_t pos = 0;
  for (; buffer_.size() - pos >= bit; pos += slot_) {
    decide(std::span<const float>(buffer_).subspan(pos, bit), out);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (out.empty()) return std::nullopt;
  return std::make_pair(std::move(out), mark_);
}

void Rtty::retune() {
  const float n = float(history_.size());
  // Powers at a 10 Hz resolution to match the 10 Hz steps (see goertzel_piece_powers): with one
  // filter over the whole second a tone pair at, say, 1445/1275 Hz sits in the nulls of its grid
  // neighbours and the keying lines decide which tone looks stronger.
  const auto piece = static_cast<std::size_t>(std::round(rate_ / 10.0f));
  auto power = [&](float f) { return goertzel_piece_power(history_, piece, f, rate_) / n; };
  // Every tone of the pair search and of the noise median lies on the same 10 Hz grid (the shift
  // is a multiple of 10 Hz), so each grid power is computed once.
  goertzel_piece_powers(history_, piece, grid_freqs_, rate_, grid_powers_);
  for (float& p : grid_powers_) p /= n;

  const auto step = static_cast<std::size_t>(shift_ / 10.0f);
  float best = 0.0f, best_score = 0.0f;
  std::size_t best_i = 0;
  for (std::size_t i = 0; i + step < kGridCount && grid_freqs_[i] + shift_ <= 2800.0f; ++i) {
    const float score = grid_powers_[i] + grid_powers_[i + step];
    if (score > best_score) {
      best_score = score;
      best = grid_freqs_[i];
      best_i = i;
    }
  }
  const float centre = power(best + shift_ / 2.0f);
  sorted_ = grid_powers_;
  std::sort(sorted_.begin(), sorted_.end());
  const float floor = std::max(sorted_[120], 1e-9f);

  bool ok = false;
  if (std::fabs(best - last_search_) > 20.0f) {
    last_search_ = best;
    search_repeats_ = 1;
  } else {
    ++search_repeats_;
    ok = best_score > 8.0f * centre && best_score > 16.0f * floor && search_repeats_ >= 3;
  }

  if (ok) {
    presence_hold_ = 4;
    if (!(mark_ != 0.0f && std::fabs(best - space_) <= 20.0f)) {
      // best is a grid frequency whenever a search can succeed (a positive score).
      const float lower = grid_powers_[best_i];
      const float upper = grid_powers_[best_i + step];
      if (upper > 0.1f * lower && lower > 0.1f * upper) {
        mark_ = best + shift_;
        space_ = best;
      } else {
        mark_ = upper > lower ? best + shift_ : best;
        space_ = mark_ - shift_;
      }
    }
  } else if (presence_hold_ > 0) {
    --presence_hold_;
  }
  history_.clear();
}

float Rtty::lean(std::span<const float> window) const {
  const float am = std::sqrt(std::max(goertzel_power(window, mark_, rate_), 0.0f));
  const float as = std::sqrt(std::max(goertzel_power(window, space_, rate_), 0.0f));
  return am + as > 0.0f ? (am - as) / (am + as) : 0.0f;
}

void Rtty::decide(std::span<const float> bit, std::string& out) {
  if (mark_ == 0.0f || presence_hold_ == 0) return;
  if (decisions_.size() >= kMaxDecisions) drop(1);
  // Half a bit keeps the edges sharp enough to find the start; the whole bit is the matched filter
  // that judges it, with twice the energy against the same noise density.
  decisions_.push_back(lean(bit.first(bit.size() / 2)));
  bit_decisions_.push_back(lean(bit));
  if (decisions_.size() >= 62) frame(out);
}

void Rtty::drop(std::size_t n) {
  decisions_.erase(decisions_.begin(), decisions_.begin() + static_cast<std::ptrdiff_t>(n));
  bit_decisions_.erase(bit_decisions_.begin(), bit_decisions_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Rtty::frame(std::string& out) {
  const auto f = detail::rtty_frame(decisions_, bit_decisions_);
  if (f.kind == detail::RttyFrame::kNoStart) return;
  if (f.kind == detail::RttyFrame::kRejected) {
    drop(1);  // slide one slot and look again
    return;
  }
  if (f.code == kIta2Figures) {
    figures_ = true;
  } else if (f.code == kIta2Letters) {
    figures_ = false;
  } else {
    out += ita2_char(f.code, figures_);
  }
  drop(f.used);
}

}  // namespace corvid::digi
