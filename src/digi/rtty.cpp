#include "corvid/digi/rtty.hpp"

#include "corvid/dsp/goertzel.hpp"
#include "rtty_frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace corvid::digi {

using dsp::goertzel_power;
using dsp::goertzel_piece_power;
using dsp::goertzel_piece_powers;

namespace {

constexpr float kDefaultBaud = 45.45f;
// Speeds and shifts heard on the air, each list in the order a tie goes: the usual amateur
// 45.45 baud and 170 Hz first.
constexpr std::array<float, 3> kBauds{45.45f, 50.0f, 75.0f};
constexpr std::array<float, 4> kShifts{170.0f, 425.0f, 450.0f, 850.0f};
constexpr float kShiftMargin = 1.3f;
constexpr float kSearchLow = 400.0f;
constexpr float kSearchHigh = 2800.0f;
// Speed estimate: the mark/space discriminator every millisecond over 6 ms, which separates tones
// 170 Hz apart and is shorter than half a bit at 75 baud. Runs shorter than 4 ms are noise.
constexpr float kEstimateStep = 0.001f;
constexpr float kEstimateWindow = 0.006f;
constexpr std::size_t kShortestRun = 4;
// A space run holds the start bit and up to five zero bits, never a stop bit, so its length is a
// whole number of bits of the true speed; fewer runs than this say nothing about the speed.
constexpr std::size_t kFewestRuns = 6;
constexpr std::size_t kLongestSpaceRun = 6;
// Another speed must fit the runs this much better than 45.45 baud to be taken.
constexpr float kBaudMargin = 0.1f;
constexpr std::size_t kMaxDecisions = 64;
// Bit-long windows kept from before the oldest decision: the mark before a start bit at the front,
// a slot either side.
constexpr std::size_t kBitsKeptBefore = 10;
constexpr std::size_t kGridCount = 241;  // 400, 410, ..., 2800 Hz
// Three agreeing searches lock; the two before the lock and the one before them, where the
// transmission began, are decoded once it is found.
constexpr std::size_t kBacklogPeriods = 3;
// A frame with a bit whose tones carry less than this share of the signal's power is (at least in
// part) noise framed by chance, as happens for the seconds the presence hold keeps decoding after
// the signal has gone, or in the noise before the signal in the audio decoded back from the lock.
// At -5 dB in 2500 Hz a bit-long tone filter still sees the signal some 9 dB above its noise.
constexpr float kFramePowerShare = 0.25f;
// The signal's power may fall by this factor per search: a weaker signal on the same tones takes
// over within seconds, while the search that saw the end of a transmission hardly lowers it.
constexpr float kLevelFall = 0.8f;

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

Rtty::Rtty(uint32_t rate, RttySpace space_rule)
    : periods_(rate),
      backlog_(kBacklogPeriods),
      rate_(float(rate)),
      space_rule_(space_rule),
      usable_(kSampleRates.contains(rate)) {
  set_baud(kDefaultBaud);
  if (!usable_) return;
  for (std::size_t i = 0; i < kGridCount; ++i) {
    grid_freqs_.push_back(kSearchLow + 10.0f * float(i));
    half_grid_freqs_.push_back(grid_freqs_.back() + 5.0f);
  }
  grid_powers_.resize(kGridCount);
  half_grid_powers_.resize(kGridCount);
}

std::expected<Rtty, std::string> Rtty::create(uint32_t rate, RttySpace space_rule) {
  if (auto ok = kSampleRates.check(rate, "RTTY decoding"); !ok) return std::unexpected(ok.error());
  return Rtty(rate, space_rule);
}

void Rtty::set_baud(float baud) {
  baud_ = baud;
  slot_ = std::max<std::size_t>(static_cast<std::size_t>(std::round(rate_ / baud * 0.125f)), 1);
}

TextOut Rtty::push(std::span<const float> samples) {
  if (samples.empty() || !usable_) return std::nullopt;
  std::string out;
  periods_.feed(
      samples, [&](std::span<const float> piece) { if (present()) demodulate(piece, out); },
      [&](std::span<const float> p) { period(p, out); });
  if (out.empty()) return std::nullopt;
  return std::make_pair(std::move(out), mark_);
}

void Rtty::period(std::span<const float> samples, std::string& out) {
  // While the signal is present the audio is decoded as it comes; what came while it was not is
  // decoded now if this search found it.
  const bool was_present = present();
  retune(samples);
  backlog_.after_search(was_present, present(), samples, [&] { start_decoding(); },
                        [&](std::span<const float> p) { demodulate(p, out); });
}

void Rtty::start_decoding() {
  buffer_.clear();
  drop(decisions_.size());
  bit_decisions_.clear();
  bit_powers_.clear();
  next_.reset();
  last_start_.reset();
}

void Rtty::demodulate(std::span<const float> samples, std::string& out) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  // Each step needs a whole bit of samples: half of it for the edge-finding decision, all of it
  // for the bit-long one.
  const std::size_t bit = 8 * slot_;
  std::size_t pos = 0;
  for (; buffer_.size() - pos >= bit; pos += slot_) {
    decide(std::span<const float>(buffer_).subspan(pos, bit), out);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void Rtty::retune(std::span<const float> history) {
  const float n = float(history.size());
  // Powers at a 10 Hz resolution to match the 10 Hz steps (see goertzel_piece_powers): with one
  // filter over the whole second a tone pair at, say, 1445/1275 Hz sits in the nulls of its grid
  // neighbours and the keying lines decide which tone looks stronger.
  const auto piece = static_cast<std::size_t>(std::round(rate_ / 10.0f));
  auto power = [&](float f) { return goertzel_piece_power(history, piece, f, rate_) / n; };
  // Every tone of the pair search lies on the 10 Hz grid of the noise median or on the grid 5 Hz
  // above it (each shift is a multiple of 5 Hz), so each grid power is computed once.
  goertzel_piece_powers(history, piece, grid_freqs_, rate_, grid_powers_);
  for (float& p : grid_powers_) p /= n;
  goertzel_piece_powers(history, piece, half_grid_freqs_, rate_, half_grid_powers_);
  for (float& p : half_grid_powers_) p /= n;

  // The pair search for every shift. A shift other than the one the previous search found (170 Hz
  // at first) wins only with a clearly larger score: a single tone, a wide signal or noise score
  // alike for all, and a second of mostly one tone scores its own pair little above the others.
  struct Pair {
    float lower_freq = 0.0f, score = 0.0f, shift = 0.0f, lower = 0.0f, upper = 0.0f;
  };
  // Each pair on both grids: the 10 Hz grid and the one 5 Hz above it, so that every shift sees
  // a pair of tones between grid frequencies as well as the others do.
  std::array<Pair, kShifts.size()> tops{};
  for (std::size_t k = 0; k < kShifts.size(); ++k) {
    tops[k].shift = kShifts[k];
    for (const float offset : {0.0f, 5.0f}) {
      const auto& lowers = offset == 0.0f ? grid_powers_ : half_grid_powers_;
      const float reach = offset + kShifts[k];
      const auto step = static_cast<std::size_t>(reach / 10.0f);
      const auto& uppers = std::fmod(reach, 10.0f) == 0.0f ? grid_powers_ : half_grid_powers_;
      for (std::size_t i = 0; i + step < kGridCount && grid_freqs_[i] + reach <= kSearchHigh; ++i) {
        const float score = lowers[i] + uppers[i + step];
        if (score > tops[k].score) {
          tops[k] = {grid_freqs_[i] + offset, score, kShifts[k], lowers[i], uppers[i + step]};
        }
      }
    }
  }
  Pair chosen = *std::find_if(tops.begin(), tops.end(), [&](const Pair& p) { return p.shift == last_shift_; });
  for (const Pair& top : tops) {
    const float margin = chosen.shift == last_shift_ ? kShiftMargin : 1.0f;
    if (top.shift != last_shift_ && top.score > margin * chosen.score) chosen = top;
  }
  const float best = chosen.lower_freq, best_score = chosen.score, best_shift = chosen.shift;
  const float best_lower = chosen.lower, best_upper = chosen.upper;
  const float centre = power(best + best_shift / 2.0f);
  sorted_ = grid_powers_;
  std::sort(sorted_.begin(), sorted_.end());
  const float floor = std::max(sorted_[120], 1e-9f);

  bool ok = false;
  last_shift_ = best_shift;
  if (std::fabs(best - last_search_) > 20.0f) {
    last_search_ = best;
    search_repeats_ = 1;
  } else {
    ++search_repeats_;
    ok = best_score > 8.0f * centre && best_score > 16.0f * floor && search_repeats_ >= 3;
  }

  if (ok) {
    presence_hold_ = 4;
    if (!(mark_ != 0.0f && best_shift == shift_ && std::fabs(best - space_) <= 20.0f)) {
      shift_ = best_shift;
      if (best_upper > 0.1f * best_lower && best_lower > 0.1f * best_upper) {
        mark_ = best + shift_;
        space_ = best;
      } else {
        mark_ = best_upper > best_lower ? best + shift_ : best;
        space_ = mark_ - shift_;
      }
      // A new signal may key at another speed; decisions at the old one mean nothing at the new.
      const float baud = estimate_baud(history).value_or(kDefaultBaud);
          if (baud != baud_) {
        set_baud(baud);
        start_decoding();
      }
    }
    level_ = std::max(measure_level(history), kLevelFall * level_);
  } else if (presence_hold_ > 0) {
    --presence_hold_;
  }
}

std::optional<float> Rtty::estimate_baud(std::span<const float> history) const {
  const auto step = std::max<std::size_t>(static_cast<std::size_t>(std::round(rate_ * kEstimateStep)), 1);
  const auto window = static_cast<std::size_t>(std::round(rate_ * kEstimateWindow));
  if (history.size() < window) return std::nullopt;
  std::vector<uint8_t> mark;
  for (std::size_t at = 0; at + window <= history.size(); at += step) {
    const auto w = history.subspan(at, window);
    mark.push_back(goertzel_power(w, mark_, rate_) > goertzel_power(w, space_, rate_) ? 1 : 0);
  }
  // Runs of one tone, a short run taken into the one before it.
  std::vector<std::pair<uint8_t, std::size_t>> runs;
  for (const uint8_t m : mark) {
    if (!runs.empty() && runs.back().first == m) {
      ++runs.back().second;
    } else {
      runs.emplace_back(m, 1);
    }
  }
  std::vector<std::pair<uint8_t, std::size_t>> merged;
  for (const auto& r : runs) {
    if (!merged.empty() && (r.second < kShortestRun || merged.back().first == r.first)) {
      merged.back().second += r.second;
    } else {
      merged.push_back(r);
    }
  }
  // Space runs with both ends heard, in milliseconds.
  std::vector<float> spaces;
  for (std::size_t i = 1; i + 1 < merged.size(); ++i) {
    if (merged[i].first == 0) spaces.push_back(float(merged[i].second * step) * 1000.0f / rate_);
  }
  if (spaces.size() < kFewestRuns) return std::nullopt;
  // How well the runs fit whole bits: +1 on a bit boundary, -1 half-way, -1 for a run shorter
  // than half a bit or longer than the longest space a character holds.
  auto fit = [&](float baud) {
    const float bit = 1000.0f / baud;
    float total = 0.0f;
    for (const float len : spaces) {
      const float bits = std::round(len / bit);
      if (bits < 1.0f || bits > float(kLongestSpaceRun)) {
        total -= 1.0f;
      } else {
        total += std::cos(2.0f * std::numbers::pi_v<float> * (len / bit - bits));
      }
    }
    return total / float(spaces.size());
  };
  float chosen = kDefaultBaud;
  float chosen_fit = fit(kDefaultBaud) + kBaudMargin;
  for (const float baud : kBauds) {
    if (const float f = fit(baud); f > chosen_fit) {
      chosen = baud;
      chosen_fit = f;
    }
  }
  return chosen;
}

float Rtty::measure_level(std::span<const float> history) const {
  // Lean::power of bit-long windows one after the other; most windows of a transmission carry
  // a whole bit or most of one, whatever their alignment, and the upper quartile keeps the
  // estimate off the noise before or after a transmission that covers only part of the second.
  std::vector<float> powers;
  const std::size_t bit = 8 * slot_;
  for (std::size_t at = 0; at + bit <= history.size(); at += bit) powers.push_back(lean(history.subspan(at, bit)).power);
  if (powers.empty()) return 0.0f;
  const auto k = powers.size() * 3 / 4;
  std::nth_element(powers.begin(), powers.begin() + static_cast<std::ptrdiff_t>(k), powers.end());
  return powers[k];
}

Rtty::Lean Rtty::lean(std::span<const float> window) const {
  const float am = std::sqrt(std::max(goertzel_power(window, mark_, rate_), 0.0f));
  const float as = std::sqrt(std::max(goertzel_power(window, space_, rate_), 0.0f));
  const float len = float(window.size());
  return {am + as > 0.0f ? (am - as) / (am + as) : 0.0f, (am * am + as * as) / (len * len),
          (am * am - as * as) / (len * len)};
}

void Rtty::decide(std::span<const float> bit, std::string& out) {
  if (decisions_.size() >= kMaxDecisions) drop(1);
  ++slots_;
  // Half a bit keeps the edges sharp enough to find the start; the whole bit is the matched filter
  // that judges it, with twice the energy against the same noise density.
  const Lean half = lean(bit.first(bit.size() / 2));
  decisions_.push_back(half.lean);
  const Lean whole = lean(bit);
  bit_decisions_.push_back(whole.excess);
  bit_powers_.push_back(whole.power);
  if (decisions_.size() >= 62) frame(out);
}

void Rtty::drop(std::size_t n) {
  if (next_) next_ = *next_ >= n + 1 ? *next_ - n : std::optional<std::size_t>{};
  decisions_.erase(decisions_.begin(), decisions_.begin() + static_cast<std::ptrdiff_t>(n));
  // The bit-long windows keep a bit and more from before the oldest decision, for the mark before
  // a start bit that the framing places at the very front.
  const std::size_t keep = decisions_.size() + kBitsKeptBefore;
  if (bit_powers_.size() > keep) {
    const auto gone = static_cast<std::ptrdiff_t>(bit_powers_.size() - keep);
    bit_decisions_.erase(bit_decisions_.begin(), bit_decisions_.begin() + gone);
    bit_powers_.erase(bit_powers_.begin(), bit_powers_.begin() + gone);
  }
}

void Rtty::frame(std::string& out) {
  const std::size_t before = bit_powers_.size() - decisions_.size();
  const auto bits = std::span<const float>(bit_decisions_).subspan(before);
  if (next_) {
    // The previous character sets the timing of one that follows it without a pause, at the stop
    // length the sender has been using once that is known.
    std::array<std::size_t, 3> places{*next_, *next_ + 4, *next_ + 8};
    std::span<const std::size_t> tried(places);
    if (stop_extra_) tried = tried.subspan(*stop_extra_ / 4, 1);
    if (detail::following_frame_reach(tried.back()) > bits.size()) return;  // not all heard yet
    const auto f = detail::rtty_following_frame(bits, tried);
    next_.reset();
    if (f.kind == detail::RttyFrame::kAccepted && carried(f.start, before, true)) {
      emit(f.code, f.start, f.used, out);
      return;
    }
  }
  const auto f = detail::rtty_frame(decisions_, bits);
  if (f.kind == detail::RttyFrame::kNoStart) return;
  if (f.kind == detail::RttyFrame::kRejected || !carried(f.start, before, false)) {
    drop(1);  // slide one slot and look again
    return;
  }
  emit(f.code, f.start, f.used, out);
}

bool Rtty::carried(std::size_t start, std::size_t before, bool following) const {
  // The start, data and stop bits and the mark before the start must each carry the signal: a
  // line idles on mark before it sends, and a frame that reaches into the noise before a
  // transmission (or after it) is as false as one made of noise alone; sliding on finds the true
  // start. Noise before a transmission often reads as a start bit, and three bits before the
  // first one the two-bit idle mark and the true start then make a figures shift of it, so the
  // start and the mark before it are held to their place as the frame's alignment gives it (a
  // slot either way). The data and stop bits are as strong as their best window within three
  // slots of their place, since the alignment in noise is good to a slot or two. A frame that
  // follows the previous one in rhythm already has signal right before it and its start checked;
  // a dip in one of its bits, which noise makes now and then, must not lose the character and the
  // rhythm with it, so there the bits only need twice the share on average.
  const std::size_t at = before + start;
  const float least = kFramePowerShare * level_;
  auto strongest = [&](std::size_t from, std::size_t n) {
    return *std::max_element(bit_powers_.begin() + static_cast<std::ptrdiff_t>(from),
                             bit_powers_.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  if (at < 9 || bit_decisions_[at - 8] <= 0.0f || strongest(at - 9, 3) < least || strongest(at - 1, 3) < least) {
    return false;
  }
  float total = 0.0f;
  for (std::size_t bit = 1; bit < 7; ++bit) {
    const float power = strongest(at + 8 * bit - 3, 7);
    if (power < least && !following) return false;
    total += power;
  }
  return total >= 6.0f * (following ? 2.0f : 1.0f) * least;
}

void Rtty::emit(uint8_t code, std::size_t start, std::size_t used, std::string& out) {
  // The stop length in use, from the distance to the previous frame when nothing came between.
  const uint64_t start_slot = slots_ - decisions_.size() + start;
  if (last_start_ && start_slot <= *last_start_ + 65) {
    const uint64_t extra = start_slot > *last_start_ + 56 ? start_slot - *last_start_ - 56 : 0;
    stop_extra_ = extra < 2 ? 0 : extra < 6 ? 4 : 8;
  }
  last_start_ = start_slot;
  if (code == kIta2Figures) {
    figures_ = true;
  } else if (code == kIta2Letters) {
    figures_ = false;
  } else {
    out += ita2_char(code, figures_);
    if (code == kIta2Space && space_rule_ == RttySpace::kUnshift) figures_ = false;
  }
  // A frame after a two-bit stop may end past the decisions held.
  const std::size_t dropped = std::min(used, decisions_.size());
  drop(dropped);
  // Where a one-bit stop after this frame ends, in the decisions left.
  next_ = start + 56 - dropped;
}

}  // namespace corvid::digi
