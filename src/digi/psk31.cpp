#include "corvid/digi/psk31.hpp"

#include "corvid/dsp/goertzel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace corvid::digi {

using dsp::goertzel_piece_power;
using dsp::goertzel_piece_powers;

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
// Three agreeing searches lock; the two before the lock and the one before them, where the
// transmission began, are decoded once it is found.
constexpr std::size_t kBacklogPeriods = 3;
// A character with a symbol weaker than this share of the signal's magnitude was made, at least in
// part, of noise: before the signal in the audio decoded back from the lock, or after it has gone
// while the presence hold keeps decoding. At 0 dB in 2500 Hz the noise magnitude is a tenth of the
// signal's, and the symbols of a phase reversal keep some two thirds of it.
constexpr float kSymbolLevelShare = 0.25f;
// The signal's magnitude may fall by this factor per search: a weaker signal on the same carrier
// takes over within seconds, while the search that saw the end of a transmission hardly lowers it.
constexpr float kLevelFall = 0.8f;

struct VaricodeEntry {
  char ch;
  std::string_view code;
};

// The PSK31 alphabet: frequent characters get short codes; no code holds "00", so a pair of
// zeros always separates characters.
constexpr VaricodeEntry kVaricode[] = {
    {'\0', "1010101011"}, {'\n', "11101"},      {'\r', "11111"},      {' ', "1"},
    {'!', "111111111"},   {'"', "101011111"},   {'#', "111110101"},   {'$', "111011011"},
    {'%', "1011010101"},  {'&', "1010111011"},  {'\'', "101111111"},  {'(', "11111011"},
    {')', "11110111"},    {'*', "101101111"},   {'+', "111011111"},   {',', "1110101"},
    {'-', "110101"},      {'.', "1010111"},     {'/', "110101111"},   {'0', "10110111"},
    {'1', "10111101"},    {'2', "11101101"},    {'3', "11111111"},    {'4', "101110111"},
    {'5', "101011011"},   {'6', "101101011"},   {'7', "110101101"},   {'8', "110101011"},
    {'9', "110110111"},   {':', "11110101"},    {';', "110111101"},   {'<', "111101101"},
    {'=', "1010101"},     {'>', "111010111"},   {'?', "1010101111"},  {'@', "1010111101"},
    {'A', "1111101"},     {'B', "11101011"},    {'C', "10101101"},    {'D', "10110101"},
    {'E', "1110111"},     {'F', "11011011"},    {'G', "11111101"},    {'H', "101010101"},
    {'I', "1111111"},     {'J', "111111101"},   {'K', "101111101"},   {'L', "11010111"},
    {'M', "10111011"},    {'N', "11011101"},    {'O', "10101011"},    {'P', "11010101"},
    {'Q', "111011101"},   {'R', "10101111"},    {'S', "1101111"},     {'T', "1101101"},
    {'U', "101010111"},   {'V', "110110101"},   {'W', "101011101"},   {'X', "101110101"},
    {'Y', "101111011"},   {'Z', "1010101101"},  {'[', "111110111"},   {'\\', "111101111"},
    {']', "111111011"},   {'^', "1010111111"},  {'_', "101101101"},   {'`', "1011011111"},
    {'a', "1011"},        {'b', "1011111"},     {'c', "101111"},      {'d', "101101"},
    {'e', "11"},          {'f', "111101"},      {'g', "1011011"},     {'h', "101011"},
    {'i', "1101"},        {'j', "111101011"},   {'k', "10111111"},    {'l', "11011"},
    {'m', "111011"},      {'n', "1111"},        {'o', "111"},         {'p', "111111"},
    {'q', "110111111"},   {'r', "10101"},       {'s', "10111"},       {'t', "101"},
    {'u', "110111"},      {'v', "1111011"},     {'w', "1101011"},     {'x', "11011111"},
    {'y', "1011101"},     {'z', "111010101"},   {'{', "1010110111"},  {'|', "110111011"},
    {'}', "1010110101"},  {'~', "1011010111"},
};
static_assert(std::size(kVaricode) == 98);

}  // namespace

std::optional<char> varicode_char(const std::vector<bool>& bits) {
  if (bits.empty() || bits.size() > 10) return std::nullopt;
  char text[10];
  for (std::size_t i = 0; i < bits.size(); ++i) text[i] = bits[i] ? '1' : '0';
  const std::string_view pattern(text, bits.size());
  for (const VaricodeEntry& e : kVaricode) {
    if (e.code == pattern) return e.ch;
  }
  return std::nullopt;
}

std::string_view varicode_code(char c) {
  for (const VaricodeEntry& e : kVaricode) {
    if (e.ch == c) return e.code;
  }
  return {};
}

Psk31::Psk31(uint32_t rate)
    : periods_(rate),
      backlog_(kBacklogPeriods),
      rate_(float(rate)),
      sps_(float(rate) / 31.25f),
      usable_(kSampleRates.contains(rate)) {
  if (!usable_) return;
  // Squaring doubles the carrier; a doubled line above the Nyquist frequency folds back and
  // would be taken for a carrier that is not there, so at low rates the scan stops below it.
  for (int f = 600; f <= 5600 && float(f) < rate_ * 0.5f; f += 4) scan_freqs_.push_back(float(f));
  scan_powers_.resize(scan_freqs_.size());
}

std::expected<Psk31, std::string> Psk31::create(uint32_t rate) {
  if (auto ok = kSampleRates.check(rate, "PSK31 decoding"); !ok) return std::unexpected(ok.error());
  return Psk31(rate);
}

TextOut Psk31::push(std::span<const float> samples) {
  if (samples.empty() || !usable_) return std::nullopt;
  std::string out;
  periods_.feed(
      samples,
      [&](std::span<const float> piece) {
        if (carrier_ != 0.0f && presence_hold_ > 0) {
          for (float x : piece) demodulate(x, out);
        }
      },
      [&](std::span<const float> p) { period(p, out); });
  if (out.empty()) return std::nullopt;
  return std::make_pair(std::move(out), carrier_);
}

void Psk31::period(std::span<const float> samples, std::string& out) {
  // While the carrier is present the audio is decoded as it comes; what came while it was not is
  // decoded now if this search found it.
  const bool was_present = carrier_ != 0.0f && presence_hold_ > 0;
  search(samples);
  // The search that finds the carrier has set the demodulator up for a fresh start.
  backlog_.after_search(was_present, carrier_ != 0.0f && presence_hold_ > 0, samples, [] {},
                        [&](std::span<const float> p) {
                          for (float x : p) demodulate(x, out);
                        });
}

void Psk31::search(std::span<const float> history) {
  const float n = float(history.size());
  squared_.resize(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) squared_[i] = history[i] * history[i];

  // The squared carrier is one line. A Goertzel over the whole second resolves 1 Hz, but the
  // scan steps by 4 Hz: a line between two steps falls into the nulls of both neighbours and the
  // scan would latch onto a keying sideband. So the scan sums the powers of quarter-second pieces,
  // whose main lobes are as wide as a step, and the peak is then refined with whole-second
  // filters in 1 Hz steps, which keeps the full second's sensitivity for the presence test.
  const auto piece = static_cast<std::size_t>(rate_ / 4.0f);
  goertzel_piece_powers(squared_, piece, scan_freqs_, rate_, scan_powers_);
  float coarse_f = 600.0f, coarse_p = 0.0f;
  for (std::size_t i = 0; i < scan_freqs_.size(); ++i) {
    if (scan_powers_[i] > coarse_p) {
      coarse_p = scan_powers_[i];
      coarse_f = scan_freqs_[i];
    }
  }
  // Whole seconds (one piece per second of a longer buffer) keep the refinement at 1 Hz.
  const auto second = static_cast<std::size_t>(rate_);
  auto q = [&](float f) { return goertzel_piece_power(squared_, second, f, rate_) / n; };
  float peak_f = coarse_f, peak_q = q(coarse_f);
  for (float f : {coarse_f - 2.0f, coarse_f - 1.0f, coarse_f + 1.0f, coarse_f + 2.0f}) {
    const float v = q(f);
    if (v > peak_q) {
      peak_q = v;
      peak_f = f;
    }
  }
  const float a = peak_f * 0.5f;

  bool ok = false;
  if (std::fabs(a - last_search_) > 6.0f) {
    last_search_ = a;
    search_repeats_ = 1;
  } else {
    ++search_repeats_;
    const float noise = std::max(q(peak_f + 200.0f), q(peak_f - 200.0f));
    ok = peak_q > 8.0f * noise && search_repeats_ >= 3;
  }

  if (ok) {
    // Demodulation (re)starts with filters, sums and timing from another signal or from nothing:
    // the first symbol is partial and the second is compared with it, so neither makes a bit
    // (idle reversals would otherwise print a space out of nothing).
    if (presence_hold_ == 0) {
      settling_ = 2;
      clear_bits();
    }
    presence_hold_ = 4;
    if (carrier_ == 0.0f || std::fabs(a - carrier_) > 8.0f) {
      carrier_ = a;
      clear_bits();
      settling_ = 2;
    }
    // The doubled carrier's line has power amplitude⁴ × second / 16 (see q); the mixer gives the
    // baseband half the amplitude.
    level_ = std::max(std::sqrt(std::sqrt(peak_q / float(second))), kLevelFall * level_);
  } else if (presence_hold_ > 0) {
    --presence_hold_;
  }
}

void Psk31::clear_bits() {
  bits_.clear();
  bits_level_ = std::numeric_limits<float>::infinity();
}

void Psk31::demodulate(float x, std::string& out) {
  const float alpha = 1.0f / (sps_ * 0.25f);
  phase_ += kTwoPi * carrier_ / rate_;
  if (phase_ > kTwoPi) phase_ -= kTwoPi;
  i_filt_ += (x * std::cos(phase_) - i_filt_) * alpha;
  q_filt_ += (-x * std::sin(phase_) - q_filt_) * alpha;
  i_sum_ += i_filt_;
  q_sum_ += q_filt_;
  symbol_samples_ += 1.0f;
  clock_ += 1.0f;

  const float m = std::sqrt(i_filt_ * i_filt_ + q_filt_ * q_filt_);
  if (m < 0.5f * avg_mag_ && clock_ > 0.3f * sps_) {
    const float uncorrected = clock_;
    clock_ = clock_ - 0.3f * (clock_ - sps_);
    if (std::fabs(uncorrected - sps_) > 0.25f * sps_) clear_bits();
  }
  avg_mag_ = 0.9f * avg_mag_ + 0.1f * m;

  if (clock_ < sps_) return;
  clock_ -= sps_;
  const float count = std::max(symbol_samples_, 1.0f);
  const float i = i_sum_ / count;
  const float q = q_sum_ / count;
  i_sum_ = q_sum_ = symbol_samples_ = 0.0f;
  phase_ += -0.05f * std::sin(2.0f * std::atan2(q, i));
  const bool bit = i * prev_i_ + q * prev_q_ >= 0.0f;
  prev_i_ = i;
  prev_q_ = q;
  if (settling_ > 0) {
    --settling_;
    return;
  }
  bits_.push_back(bit);
  bits_level_ = std::min(bits_level_, std::sqrt(i * i + q * q));
  frame(out);
}

void Psk31::frame(std::string& out) {
  const std::size_t n = bits_.size();
  if (n < 2) return;
  if (!bits_[n - 1] && !bits_[n - 2]) {
    std::size_t first = 0;
    while (first < n - 2 && !bits_[first]) ++first;
    if (first < n - 2 && bits_level_ >= kSymbolLevelShare * level_) {
      const std::vector<bool> code(bits_.begin() + static_cast<std::ptrdiff_t>(first),
                                   bits_.end() - 2);
      if (auto ch = varicode_char(code)) out += *ch;
    }
    clear_bits();
  } else if (n > 16) {
    clear_bits();
  }
}

}  // namespace corvid::digi
