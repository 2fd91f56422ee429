#include "corvid/digi/rtty.hpp"

#include "corvid/dsp/goertzel.hpp"
#include "rtty_frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvid::digi {

using dsp::goertzel_power;
using dsp::goertzel_piece_power;
using dsp::goertzel_piece_powers;

namespace {

constexpr float kBaud = 45.45f;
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

Rtty::Rtty(uint32_t rate)
    : periods_(rate),
      backlog_(kBacklogPeriods),
      slot_(static_cast<std::size_t>(std::round(float(rate) / kBaud * 0.125f))),
      rate_(float(rate)),
      usable_(kSampleRates.contains(rate)) {
  slot_ = std::max<std::size_t>(slot_, 1);
  if (!usable_) return;
  for (std::size_t i = 0; i < kGridCount; ++i) grid_freqs_.push_back(400.0f + 10.0f * float(i));
  grid_powers_.resize(kGridCount);
}

std::expected<Rtty, std::string> Rtty::create(uint32_t rate) {
  if (auto ok = kSampleRates.check(rate, "RTTY decoding"); !ok) return std::unexpected(ok.error());
  return Rtty(rate);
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
  // Every tone of the pair search and of the noise median lies on the same 10 Hz grid (the shift
  // is a multiple of 10 Hz), so each grid power is computed once.
  goertzel_piece_powers(history, piece, grid_freqs_, rate_, grid_powers_);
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
    level_ = std::max(measure_level(history), kLevelFall * level_);
  } else if (presence_hold_ > 0) {
    --presence_hold_;
  }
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
  }
  // A frame after a two-bit stop may end past the decisions held.
  const std::size_t dropped = std::min(used, decisions_.size());
  drop(dropped);
  // Where a one-bit stop after this frame ends, in the decisions left.
  next_ = start + 56 - dropped;
}

}  // namespace corvid::digi
