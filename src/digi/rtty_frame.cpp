#include "rtty_frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace corvid::digi::detail {
namespace {

// On hard decisions the start bit needs seven spaces of eight: a lean of 5/8 of the weight. With
// bit-long windows to confirm the start, the half-bit windows only have to show an edge, and at
// low SNR those of a true start often carry a stray mark or two. 0.15 keeps those starts while a
// firm mark still stops it: 366 of 384 words at -5 dB over 24 benchmark files, 361 with 0.3.
constexpr float kStartLeanHard = 0.625f;
constexpr float kStartLeanSoft = 0.15f;
constexpr std::size_t kStopSlack = 1;
constexpr std::size_t kMaxPlaces = 3;  // one per stop length: 1, 1.5 and 2 bits

// Whether the eight decisions from `from` lean to space by at least `share` of their weight.
bool leans_to_space(std::span<const float> d, std::size_t from, float share) {
  float lean = 0.0f, weight = 0.0f;
  for (std::size_t i = from; i < from + 8; ++i) {
    lean -= d[i];
    weight += std::fabs(d[i]);
  }
  return weight > 0.0f && lean >= share * weight;
}

float sum(std::span<const float> d, std::size_t from, std::size_t count) {
  float total = 0.0f;
  for (std::size_t i = from; i < from + count; ++i) total += d[i];
  return total;
}

// Bits judged on the four middle half-bit windows, away from the edges the window smears; a sum
// of exactly zero (two marks and two spaces) leaves the bit undecided.
std::optional<uint8_t> judge_half_bits(std::span<const float> d, std::size_t e) {
  uint8_t code = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const float bit = sum(d, e + 10 + 8 * i, 4);
    if (bit == 0.0f) return std::nullopt;
    if (bit > 0.0f) code = static_cast<uint8_t>(code | (1u << i));
  }
  return code;
}

float frame_score(std::span<const float> w, std::size_t s) {
  float score = w[s + 48] - w[s];
  for (std::size_t i = 0; i < 5; ++i) score += std::fabs(w[s + 8 + 8 * i]);
  return score;
}

// The start among `starts` where the frame reads most firmly: the start clearly space, the stop
// mark and each data bit either way.
std::size_t firmest(std::span<const float> w, std::span<const std::size_t> starts) {
  std::size_t start = 0;
  float best = -1e30f;
  for (std::size_t s : starts) {
    if (const float score = frame_score(w, s); score > best) {
      best = score;
      start = s;
    }
  }
  return start;
}

std::optional<uint8_t> read_whole_bits(std::span<const float> w, std::size_t start) {
  if (w[start] >= 0.0f || w[start + 48] <= 0.0f) return std::nullopt;
  uint8_t code = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const float bit = w[start + 8 + 8 * i];
    if (bit == 0.0f) return std::nullopt;
    if (bit > 0.0f) code = static_cast<uint8_t>(code | (1u << i));
  }
  return code;
}

// Bits judged on bit-long windows. The edge the half-bit decisions found is only good to a slot
// or two at low SNR, and a window one slot off loses an eighth of the bit to its neighbour, so
// the start is placed where the frame reads most firmly among the six starts from one to six
// slots after `e`.
std::optional<uint8_t> judge_whole_bits(std::span<const float> w, std::size_t e, std::size_t& at) {
  const std::size_t starts[] = {e + 1, e + 2, e + 3, e + 4, e + 5, e + 6};
  at = firmest(w, starts);
  return read_whole_bits(w, at);
}

}  // namespace

RttyFrame rtty_frame(std::span<const float> d, std::span<const float> whole_bits) {
  // The start bit follows a mark: either right after the oldest decision or one slot later.
  const float share = whole_bits.empty() ? kStartLeanHard : kStartLeanSoft;
  std::size_t e = 0;
  if (d[0] > 0.0f && leans_to_space(d, 1, share)) {
    e = 1;
  } else if (d[1] > 0.0f && d[2] < 0.0f && leans_to_space(d, 2, share)) {
    e = 2;
  } else {
    return {RttyFrame::kNoStart};
  }
  // The stop bit needs more mark than space over the eight half-bit windows where the edge puts it
  // (on hard decisions: five marks). With bit-long windows it must read mark there as well as at
  // their own alignment: when the decoder locks on in mid-text, a start found at an edge inside a
  // character often passes only because the alignment search slides its stop onto a mark.
  if (sum(d, e + 48, 8) <= 0.0f) return {RttyFrame::kRejected};
  std::size_t at = e;
  const auto code = whole_bits.empty() ? judge_half_bits(d, e) : judge_whole_bits(whole_bits, e, at);
  if (!code) return {RttyFrame::kRejected};
  // Drop the start and data bits and the first three quarters of a one-bit stop, so the next
  // frame is looked for from inside this one's stop bit: the first decision of the next start bit
  // comes from a window that is half stop, half start, and when that coin falls on "space" the
  // start would otherwise be missed and the character lost (one in six at +4 dB). Sliding from
  // inside the stop finds every start, after one, one and a half or two stop bits alike.
  return {RttyFrame::kAccepted, *code, e + 54, at};
}

RttyFrame rtty_frame(std::span<const uint8_t> d) {
  std::vector<float> soft(d.size());
  std::transform(d.begin(), d.end(), soft.begin(), [](uint8_t mark) { return mark != 0 ? 1.0f : -1.0f; });
  return rtty_frame(std::span<const float>(soft));
}

RttyFrame rtty_following_frame(std::span<const float> whole_bits, std::span<const std::size_t> places) {
  // A slot either way for rounding and drift.
  std::array<std::size_t, kMaxPlaces * (2 * kStopSlack + 1)> starts{};
  std::size_t n = 0;
  for (std::size_t p : places.first(std::min(places.size(), kMaxPlaces))) {
    for (std::size_t s = p - kStopSlack; s <= p + kStopSlack; ++s) starts[n++] = s;
  }
  const std::size_t at = firmest(whole_bits, std::span<const std::size_t>(starts).first(n));
  const auto code = read_whole_bits(whole_bits, at);
  if (!code) return {RttyFrame::kRejected};
  return {RttyFrame::kAccepted, *code, at + 53, at};
}

std::size_t following_frame_reach(std::size_t place) { return place + kStopSlack + 52; }

}  // namespace corvid::digi::detail
