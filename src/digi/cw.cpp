#include "corvid/digi/cw.hpp"

#include "corvid/dsp/goertzel.hpp"
#include "env.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

namespace corvid::digi {

using dsp::goertzel_power;
using dsp::goertzel_piece_powers;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct MorseEntry {
  std::string_view symbol;
  char ch;
};

constexpr MorseEntry kMorse[] = {
    {".", 'E'},       {"-", 'T'},       {".-", 'A'},      {"..", 'I'},      {"--", 'M'},
    {"-.", 'N'},      {"-..", 'D'},     {"--.", 'G'},     {"-.-", 'K'},     {"---", 'O'},
    {".-.", 'R'},     {"...", 'S'},     {"..-", 'U'},     {".--", 'W'},     {"-...", 'B'},
    {"-.-.", 'C'},    {"..-.", 'F'},    {"....", 'H'},    {".---", 'J'},    {".-..", 'L'},
    {".--.", 'P'},    {"--.-", 'Q'},    {"...-", 'V'},    {"-..-", 'X'},    {"-.--", 'Y'},
    {"--..", 'Z'},    {"-----", '0'},   {".----", '1'},   {"..---", '2'},   {"...--", '3'},
    {"....-", '4'},   {".....", '5'},   {"-....", '6'},   {"--...", '7'},   {"---..", '8'},
    {"----.", '9'},   {"-..-.", '/'},   {"-...-", '='},   {".-.-.", '+'},   {".-...", '&'},
    {"-.--.", '('},   {"..--..", '?'},  {".-.-.-", '.'},  {"--..--", ','},  {"-....-", '-'},
    {".--.-.", '@'},  {"...-.-", '>'},  {"---...", ':'},  {"-.--.-", ')'},  {".----.", '\''},
    {"..--.-", '_'},  {".-..-.", '"'},
};

// Keeps memory bounded on a receiver that runs for days; only the tail matters to anyone reading
// it, and the word-space rule only asks whether anything was emitted at all.
constexpr std::size_t kTranscriptMax = 8192;
constexpr std::size_t kTranscriptKeep = 4096;

// A search locks after four agreeing ones; the audio of the three before the lock and of the one
// before them (where the transmission began) is decoded once it is found.
constexpr std::size_t kBacklogPeriods = 4;
// A mark weaker than this share of the signal's key-down magnitude is noise keying the detector:
// after the signal has gone the peak hold takes seconds to fall back below the threshold.
constexpr float kMarkShare = 0.4f;

// A peak must have this share of the strongest one seen to take the lock.
constexpr float kLockShare = 0.05f;
// Dot lengths from 60 wpm (20 ms) to 4 wpm (300 ms): 5 to 50 wpm with room either side.
constexpr float kDotMinMs = 20.0f;
constexpr float kDotMaxMs = 300.0f;
// A dot shorter than this share of the dot length, or a dash longer than this many, says the
// speed has changed.
constexpr float kShortDot = 0.7f;
constexpr float kLongDash = 4.5f;
// Measuring the speed on the audio decoded back from a lock: blocks above this share of the
// key-down magnitude are key down, and fewer runs than this say nothing.
constexpr float kDotMeasureShare = 0.5f;
constexpr std::size_t kDotMeasureRuns = 8;

double db10(float v) { return 10.0 * std::log10(double(v)); }
double db20(float v) { return 20.0 * std::log10(double(std::max(v, 1e-9f))); }

}  // namespace

std::string_view morse_char(std::string_view symbol) {
  for (const MorseEntry& e : kMorse) {
    if (e.symbol == symbol) return std::string_view(&e.ch, 1);
  }
  return kReplacement;
}

std::string_view morse_symbol(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const MorseEntry& e : kMorse) {
    if (e.ch == c) return e.symbol;
  }
  return {};
}

Cw::Cw(uint32_t rate, float search_low, float search_high)
    : periods_(static_cast<std::size_t>(std::ceil(float(rate) * 0.5f))),
      backlog_(kBacklogPeriods),
      block_len_(static_cast<std::size_t>(float(rate) * 0.004f)),
      rate_(float(rate)),
      low_(search_low),
      high_(search_high),
      usable_(kSampleRates.contains(rate)) {
  block_len_ = std::max<std::size_t>(block_len_, 1);
  if (!usable_) return;
  // Bins outside 0 ... rate / 2 would only mirror or alias the ones inside; leaving them out
  // also keeps an absurd range (say 0 to 1e9 Hz typed on the command line) from building
  // millions of bins, and a step lost to float rounding from looping for ever.
  for (float f = low_ + 40.0f; f <= high_ - 40.0f && f <= rate_ / 2.0f; f += 10.0f) {
    if (f + 10.0f == f) break;
    if (f >= 0.0f) bin_freqs_.push_back(f);
  }
  bin_powers_.resize(bin_freqs_.size());
}

std::expected<Cw, std::string> Cw::create(uint32_t rate, float search_low, float search_high) {
  if (auto ok = kSampleRates.check(rate, "CW decoding"); !ok) return std::unexpected(ok.error());
  return Cw(rate, search_low, search_high);
}

TextOut Cw::push(std::span<const float> samples) {
  if (samples.empty() || !usable_) return std::nullopt;
  std::string out;
  periods_.feed(
      samples, [&](std::span<const float> piece) { if (decoding()) keying(piece, out); },
      [&](std::span<const float> p) { period(p, out); });
  if (out.empty()) return std::nullopt;
  emitted_ = true;
  transcript_ += out;
  if (transcript_.size() > kTranscriptMax) {
    std::size_t cut = transcript_.size() - kTranscriptKeep;
    while (cut < transcript_.size() && (static_cast<unsigned char>(transcript_[cut]) & 0xC0) == 0x80) {
      ++cut;  // never split a UTF-8 sequence
    }
    transcript_.erase(0, cut);
  }
  return std::make_pair(std::move(out), tone_);
}

void Cw::period(std::span<const float> samples, std::string& out) {
  // While a tone is present the audio is decoded as it comes; what came while none was is decoded
  // now if this search found one. (A good search may find the tone present before any lock: too
  // weak against the strongest peak seen to take it.)
  const bool was_decoding = decoding();
  if (periods_seen_ <= kBacklogPeriods + 1) ++periods_seen_;
  search(samples);
  // The audio gone back to is decoded at the speed it was sent at, which may be far from the
  // last one: the dot length is measured on all of it first.
  std::vector<float> back;
  backlog_.after_search(was_decoding, decoding(), samples, [&] { start_decoding(); },
                        [&](std::span<const float> p) { back.insert(back.end(), p.begin(), p.end()); });
  if (back.empty()) return;
  if (const auto dot = measure_dot(back)) dot_ms_ = *dot;
  keying(back, out);
}

std::optional<float> Cw::measure_dot(std::span<const float> audio) const {
  // Key states of the 4 ms blocks against half the signal's key-down magnitude, runs of fewer
  // than three blocks taken into the one before (as the keying detector debounces them).
  std::vector<std::pair<bool, uint32_t>> runs;
  for (std::size_t at = 0; at + block_len_ <= audio.size(); at += block_len_) {
    const float p = goertzel_power(audio.subspan(at, block_len_), tone_, rate_);
    const bool on = std::sqrt(std::max(p, 0.0f) / float(block_len_)) > kDotMeasureShare * level_;
    if (!runs.empty() && runs.back().first == on) {
      ++runs.back().second;
    } else {
      runs.emplace_back(on, 1);
    }
  }
  std::vector<std::pair<bool, uint32_t>> merged;
  for (const auto& r : runs) {
    if (!merged.empty() && (r.second < 3 || merged.back().first == r.first)) {
      merged.back().second += r.second;
    } else {
      merged.push_back(r);
    }
  }
  // Marks and the gaps inside characters are one dot long, letter gaps three, dashes three, word
  // gaps seven: in Morse text well over a third of all the durations are single dots, so a low
  // percentile of marks and gaps together is the dot whatever the mix of letters. Only runs with
  // both ends heard, and gaps no longer than a word space at the slowest speed, count.
  std::vector<float> ms;
  for (std::size_t i = 1; i + 1 < merged.size(); ++i) {
    const float d = float(merged[i].second) * 4.0f;
    if (merged[i].first || d <= 7.0f * kDotMaxMs) ms.push_back(d);
  }
  if (ms.size() < kDotMeasureRuns) return std::nullopt;
  const auto k = ms.size() * 3 / 10;
  std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(k), ms.end());
  return std::clamp(ms[k], kDotMinMs, kDotMaxMs);
}

void Cw::start_decoding() {
  buffer_.clear();
  symbol_.clear();
  key_down_ = false;
  pending_ = kNone;
  debounce_ = 0;
  duration_ = 0;
  mark_sum_ = 0.0f;
  mark_blocks_ = 0;
  synced_ = false;
  // Audio that goes back to the first sample has nothing before it to cut a character in two.
  open_start_ = periods_seen_ <= kBacklogPeriods + 1;
}

void Cw::keying(std::span<const float> samples, std::string& out) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  std::size_t pos = 0;
  for (; buffer_.size() - pos >= block_len_; pos += block_len_) {
    block(std::span<const float>(buffer_).subspan(pos, block_len_), out);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void Cw::measure_level(std::span<const float> history) {
  // Key-down magnitude as the keying detector sees it: a high percentile of the 4 ms block
  // magnitudes, which holds for anything from a lone dot in the half second to a steady carrier.
  std::vector<float> mags;
  for (std::size_t at = 0; at + block_len_ <= history.size(); at += block_len_) {
    const float p = goertzel_power(history.subspan(at, block_len_), tone_, rate_);
    mags.push_back(std::sqrt(std::max(p, 0.0f) / float(block_len_)));
  }
  if (mags.empty()) return;
  const auto k = mags.size() * 9 / 10;
  std::nth_element(mags.begin(), mags.begin() + static_cast<std::ptrdiff_t>(k), mags.end());
  // The search that saw the end of a transmission hardly lowers it; a weaker signal on the same
  // tone still takes over within seconds.
  level_ = std::max(mags[k], 0.8f * level_);
}

void Cw::search(std::span<const float> history) {
  if (bin_freqs_.empty()) return;
  const float n = float(history.size());
  // Powers at a 10 Hz resolution to match the 10 Hz bins (see goertzel_piece_powers). One filter
  // over the whole half second resolves 2 Hz: a tone between two bins sits in their nulls, the
  // peak then wanders among keying sidebands 30 Hz apart and the lock keeps being lost.
  const auto piece = static_cast<std::size_t>(std::round(rate_ * 0.1f));
  goertzel_piece_powers(history, piece, bin_freqs_, rate_, bin_powers_);
  for (float& p : bin_powers_) p /= n;

  float peak_f = low_ + 40.0f, peak_p = 0.0f;
  for (std::size_t i = 0; i < bin_freqs_.size(); ++i) {
    if (bin_powers_[i] > peak_p) {
      peak_p = bin_powers_[i];
      peak_f = bin_freqs_[i];
    }
  }
  sorted_ = bin_powers_;
  std::sort(sorted_.begin(), sorted_.end());
  const float median = std::max(sorted_[sorted_.size() / 2], 1e-9f);

  float side_sum = 0.0f;
  std::size_t side_count = 0;
  for (std::size_t i = 0; i < bin_freqs_.size(); ++i) {
    if (std::fabs(std::fabs(bin_freqs_[i] - peak_f) - 90.0f) <= 30.0f) {
      side_sum += bin_powers_[i];
      ++side_count;
    }
  }
  const float side = side_count > 0 ? side_sum / float(side_count) : median;
  const float noise = std::max(median, side * 0.5f);
  strongest_ = std::max(strongest_, peak_p);

  bool stable = false;
  const bool standing_out = peak_p > 6.0f * side && peak_p > 6.0f * noise;
  if ((!standing_out || peak_p <= kLockShare * strongest_) && tone_ != 0.0f) {
    // Nothing stands out, or only something too faint to take the lock (codec residue in the
    // digital silence of a recording): a gap between the words of a slow sender, longer than a
    // search. It says nothing about where the tone is, so the tone found stays as stable as it
    // was.
  } else if (std::fabs(peak_f - last_peak_) <= 20.0f) {
    ++peak_repeats_;
    stable = peak_repeats_ > 3;
  } else {
    last_peak_ = peak_f;
    peak_repeats_ = 1;
  }
  const bool good = stable && standing_out;

  const bool was_present = present_;
  if (good) {
    if (peak_p > kLockShare * strongest_ && (tone_ == 0.0f || std::fabs(tone_ - peak_f) > 25.0f)) {
      tone_ = peak_f;
      level_ = 0.0f;
      peak_hold_ = 0.0f;
      floor_ = 0.0f;
      prev_mag_ = 0.0f;
    }
    floor_ = std::max(floor_, 0.5f * std::sqrt(noise));
    presence_hold_ = 4;
    present_ = true;
    measure_level(history);
  } else if (presence_hold_ > 0) {
    --presence_hold_;
    present_ = presence_hold_ != 0;
  } else {
    present_ = false;
  }
  if (was_present && !present_) {
    symbol_.clear();
    key_down_ = false;
    pending_ = kNone;
    debounce_ = 0;
    duration_ = 0;
  }

  if (detail::env_set("CW_DEBUG")) {
    fmt::print(stderr, "gate f{:.0f} p{:.1f} noise{:.1f} side{:.1f} n{} ok{} present{} tone{}\n", peak_f,
               db10(peak_p), db10(noise), db10(std::max(side, 1e-12f)), peak_repeats_, good,
               present_, tone_);
  }
}

void Cw::block(std::span<const float> samples, std::string& out) {
  if (tone_ == 0.0f || !present_) return;
  const float len = float(samples.size());
  const float m = std::sqrt(std::max(goertzel_power(samples, tone_, rate_), 0.0f) / len);
  const float x = 0.5f * (m + prev_mag_);
  prev_mag_ = m;

  if (floor_ == 0.0f) {
    floor_ = x;
  } else if (x < floor_) {
    floor_ = 0.9f * floor_ + 0.1f * x;
  } else if (!key_down_ || duration_ >= 501) {
    floor_ = 0.998f * floor_ + 0.002f * x;
  }
  peak_hold_ = x > peak_hold_ ? x : 0.998f * peak_hold_ + 0.002f * x;
  // A noiseless recording (a lossy-coded practice file, a clean local signal) drives the floor
  // towards zero and the threshold with it, until codec smear 45 dB down keys the detector.
  // Keeping the floor within 40 dB of the peak changes nothing on a real, noisy band.
  floor_ = std::max(floor_, 0.01f * peak_hold_);

  const float t = std::min(5.0f * floor_, std::max(2.5f * floor_, 0.4f * peak_hold_));
  const float threshold = key_down_ ? 0.5f * t : t;
  const bool on = x > threshold && peak_hold_ > 4.0f * floor_ + 1e-6f;

  // The mark's own blocks: at 50 wpm the blocks of its rise and of the pending fall would make a
  // third of a dot.
  if (key_down_ && on) {
    mark_sum_ += x;
    ++mark_blocks_;
  }
  if (on == key_down_) {
    pending_ = kNone;
    debounce_ = 0;
    ++duration_;
    if (!key_down_) gap_timing(out);
    return;
  }
  const uint8_t g = on ? 1 : 0;
  if (pending_ != g) {
    pending_ = g;
    debounce_ = 1;
    ++duration_;
    return;
  }
  ++debounce_;
  if (debounce_ < 3) {
    ++duration_;
    return;
  }
  // Confirmed: the finished state lasted until the first block of the new one.
  const auto blocks = static_cast<uint32_t>(
      std::max<int64_t>(int64_t(duration_) - (int64_t(debounce_) - 1), 0));
  const float d = float(blocks) * 4.0f;
  if (key_down_) mark_ended(d);
  open_start_ = false;
  if (detail::env_set("CW_DEBUG")) {
    fmt::print(stderr, "{}{}[f{:.0f} h{:.0f} t{:.0f}] ", key_down_ ? "T" : "_", blocks * 4,
               db20(floor_), db20(peak_hold_), db20(t));
  }
  key_down_ = on;
  duration_ = 3;
  debounce_ = 0;
  pending_ = kNone;
  mark_sum_ = 0.0f;
  mark_blocks_ = 0;
}

void Cw::mark_ended(float d) {
  if (d < 0.4f * dot_ms_ || !synced_) return;
  // Magnitude over the mark's confirmed blocks; the debounce blocks before them rise and fall.
  if (mark_blocks_ == 0 || mark_sum_ / float(mark_blocks_) < kMarkShare * level_) return;
  // The speed is followed as it changes: a dot well short of the dot length, or a dash too long
  // to be three of them, moves the estimate half-way at once, where the usual small steps would
  // read a slower sender's dots as dashes, or a faster one's dashes as dots, for ever.
  if (d < 2.0f * dot_ms_) {
    symbol_ += '.';
    const float weight = d < kShortDot * dot_ms_ ? 0.5f : 0.2f;
    dot_ms_ = (1.0f - weight) * dot_ms_ + weight * d;
  } else {
    symbol_ += '-';
    const float weight = d > kLongDash * dot_ms_ ? 0.5f : 0.1f;
    dot_ms_ = (1.0f - weight) * dot_ms_ + weight * (d / 3.0f);
  }
  dot_ms_ = std::clamp(dot_ms_, kDotMinMs, kDotMaxMs);
  space_emitted_ = false;
}

void Cw::gap_timing(std::string& out) {
  const float d = float(duration_) * 4.0f;
  if (!synced_) {
    synced_ = open_start_ || d > 1.8f * dot_ms_;
    return;
  }
  if (!symbol_.empty() && d > 1.8f * dot_ms_) {
    out += morse_char(symbol_);
    symbol_.clear();
  }
  // No word space before the first word, whichever call it comes in.
  if (d > 5.0f * dot_ms_ && !space_emitted_ && (emitted_ || !out.empty())) {
    out += ' ';
    space_emitted_ = true;
  }
}

}  // namespace corvid::digi
