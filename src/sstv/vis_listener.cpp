#include "corvid/sstv/vis_listener.hpp"

#include "corvid/dsp/goertzel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <span>

namespace corvid::sstv {
namespace {

// The VIS tones and the leader's neighbours. Over a 30 ms window tones 100 Hz apart are
// orthogonal, so a clean bit leaves the others near zero; picture content (1500 to 2300 Hz, never
// held below 1500 Hz for a whole bit) cannot pass for the code.
constexpr std::array<float, VisListener::kToneCount> kTones = {1100.0f, 1200.0f, 1300.0f,
                                                           1800.0f, 1900.0f, 2000.0f};
constexpr std::size_t k1100 = 0, k1200 = 1, k1300 = 2, k1900 = 4;
constexpr float kPurity = 4.0f;     // the expected tone over every other one
constexpr int kLeaderWindows = 10;  // the 300 ms of leader right before the start bit
constexpr int kLeaderNeeded = 8;    // of them that must hold a pure 1900 Hz
constexpr int kVisWindows = 10;     // start bit, seven code bits, parity, stop bit
constexpr double kHandOutS = 0.34;  // after the start bit: later than the frequency-track decision
// The header before the start bit: leader, break, leader (ms).
constexpr double kFirstLeaderMs = 300.0;
constexpr double kBreakMs = 10.0;
constexpr double kLeaderMs = 300.0;
constexpr double kBreakEdgeMs = 2.0;  // left out at either end of the break, for timing slack

std::size_t expected_tone(int window, unsigned code) {
  if (window < 0) return k1900;
  if (window == 0 || window == kVisWindows - 1) return k1200;
  return (code >> (window - 1)) & 1U ? k1100 : k1300;
}

bool pure(const std::array<float, VisListener::kToneCount>& p, std::size_t tone) {
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (k != tone && p[tone] <= kPurity * p[k]) return false;  // silence is no tone
  }
  return true;
}

}  // namespace

VisListener::VisListener(double rate) : rate_(rate) {
  block_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(rate * 0.005)));
  bits_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(rate * 0.030 / block_)));
  window_ = bits_ * block_;
  for (std::size_t t = 0; t < kToneCount; ++t) {
    const double w = 2.0 * std::numbers::pi * kTones[t] / rate;
    for (std::size_t n = 0; n < block_; ++n) {
      in_block_[t].re.push_back(static_cast<float>(std::cos(w * static_cast<double>(n))));
      in_block_[t].im.push_back(static_cast<float>(-std::sin(w * static_cast<double>(n))));
    }
    for (std::size_t k = 0; k < bits_; ++k) {
      const double at = w * static_cast<double>(k * block_);
      block_start_[t].re.push_back(static_cast<float>(std::cos(at)));
      block_start_[t].im.push_back(static_cast<float>(-std::sin(at)));
    }
  }
}

std::optional<HeardVis> VisListener::push(float x) {
  audio_.push_back(x);
  const auto n = static_cast<std::size_t>(samples_ % block_);
  ++samples_;
  if (audio_.size() > static_cast<std::size_t>(1.5 * rate_) + 2 * window_) audio_.pop_front();
  for (std::size_t t = 0; t < kToneCount; ++t) {
    sum_re_[t] += x * in_block_[t].re[n];
    sum_im_[t] += x * in_block_[t].im[n];
  }
  if (n + 1 != block_) return std::nullopt;
  std::array<float, 2 * kToneCount> sums{};
  for (std::size_t t = 0; t < kToneCount; ++t) {
    sums[2 * t] = sum_re_[t];
    sums[2 * t + 1] = sum_im_[t];
  }
  sum_re_.fill(0.0f);
  sum_im_.fill(0.0f);
  block_sums_.push_back(sums);
  if (block_sums_.size() > bits_) block_sums_.pop_front();
  if (block_sums_.size() < bits_) return std::nullopt;
  powers_.push_back(window_powers());
  if (powers_.size() > (kLeaderWindows + kVisWindows + 1) * bits_) powers_.pop_front();
  return try_block();
}

// |sum of x[n] e^(-j w n)| squared over the last window, each block's sum turned to the phase at
// which its block starts.
VisListener::Powers VisListener::window_powers() const {
  Powers p{};
  for (std::size_t t = 0; t < kToneCount; ++t) {
    float re = 0.0f;
    float im = 0.0f;
    for (std::size_t k = 0; k < bits_; ++k) {
      const float a = block_sums_[k][2 * t], b = block_sums_[k][2 * t + 1];
      const float c = block_start_[t].re[k], d = block_start_[t].im[k];
      re += a * c - b * d;
      im += a * d + b * c;
    }
    p[t] = re * re + im * im;
  }
  return p;
}

void VisListener::forget() {
  powers_.clear();
  best_.reset();
  ready_.reset();
}

std::optional<HeardVis> VisListener::try_block() {
  const std::size_t needed = (kLeaderWindows + kVisWindows - 1) * bits_ + 1;
  if (powers_.size() >= needed) {
    // Blocks are held newest last; the start-bit window ends at block `start`.
    const std::size_t start = powers_.size() - 1 - (kVisWindows - 1) * bits_;
    const auto code = read_code(start);
    const uint64_t start_bit = samples_ - kVisWindows * window_;
    if (code) {
      double score = 0.0;
      for (int w = 0; w < kVisWindows; ++w) score += powers_[start + w * bits_][expected_tone(w, *code)];
      if (!best_ || best_->code != *code || score > best_match_) {
        best_ = HeardVis{*code, start_bit};
        best_match_ = score;
      }
    }
    // A run of readable starts ends: its best one goes on to the fine timing.
    if (best_ && (!code || start_bit >= best_->start_bit + window_)) {
      ready_ = best_;
      best_.reset();
    }
  }
  if (ready_ && samples_ >= ready_->start_bit + static_cast<uint64_t>(kHandOutS * rate_) + block_) {
    HeardVis heard = *ready_;
    ready_.reset();
    heard.start_bit = refine(heard.start_bit, heard.code);
    heard.whole_header = whole_header(heard.start_bit);
    return heard;
  }
  return std::nullopt;
}

std::optional<unsigned> VisListener::read_code(std::size_t start) const {
  int leader = 0;
  for (int k = 1; k <= kLeaderWindows; ++k) leader += pure(powers_[start - k * bits_], k1900);
  if (leader < kLeaderNeeded) return std::nullopt;
  if (!pure(powers_[start], k1200) || !pure(powers_[start + (kVisWindows - 1) * bits_], k1200)) {
    return std::nullopt;
  }
  unsigned bits = 0;
  for (int k = 1; k <= 8; ++k) {
    const auto& p = powers_[start + k * bits_];
    const bool one = p[k1100] > p[k1300];
    if (!pure(p, one ? k1100 : k1300)) return std::nullopt;
    if (one) bits |= 1U << (k - 1);
  }
  if (std::popcount(bits) % 2 != 0) return std::nullopt;
  return bits & 0x7FU;
}

// Tone energy of the whole expected sequence (the leader's last bit, then the ten VIS bits) for a
// start bit beginning at `start_bit`.
double VisListener::match(uint64_t start_bit, unsigned code) const {
  const uint64_t front = samples_ - audio_.size();
  double sum = 0.0;
  for (int w = -1; w < kVisWindows; ++w) {
    const auto from = static_cast<uint64_t>(static_cast<int64_t>(start_bit) + w * static_cast<int64_t>(window_));
    if (from < front || from + window_ > samples_) continue;
    const auto first = audio_.begin() + static_cast<std::ptrdiff_t>(from - front);
    const std::vector<float> seg(first, first + static_cast<std::ptrdiff_t>(window_));
    sum += dsp::goertzel_power(seg, kTones[expected_tone(w, code)], static_cast<float>(rate_));
  }
  return sum;
}

// The sample-exact start within a block either side: where the expected tones hold the most
// energy.
uint64_t VisListener::refine(uint64_t start_bit, unsigned code) const {
  uint64_t best = start_bit;
  double best_match = -1.0;
  const auto reach = static_cast<int64_t>(block_);
  for (int64_t d = -reach; d <= reach; ++d) {
    const auto at = static_cast<uint64_t>(static_cast<int64_t>(start_bit) + d);
    const double m = match(at, code);
    if (m > best_match) {
      best_match = m;
      best = at;
    }
  }
  return best;
}

// Tone powers over `length` samples from audio sample `from`, if the audio is still kept.
std::optional<VisListener::Powers> VisListener::powers_at(uint64_t from, std::size_t length) const {
  const uint64_t front = samples_ - audio_.size();
  if (from < front || from + length > samples_) return std::nullopt;
  const auto first = audio_.begin() + static_cast<std::ptrdiff_t>(from - front);
  const std::vector<float> seg(first, first + static_cast<std::ptrdiff_t>(length));
  Powers p{};
  dsp::goertzel_powers(seg, kTones, static_cast<float>(rate_), p);
  return p;
}

// The first leader and the break before the leader that `read_code` has checked. Picture content
// has long stretches near 1900 Hz and short sync pulses at 1200 Hz; together with the code's
// 1100 and 1300 Hz bits, which no picture holds for 30 ms, the whole header is what only a new
// transmission sends.
bool VisListener::whole_header(uint64_t start_bit) const {
  const auto ms = [&](double t) { return static_cast<uint64_t>(std::lround(t * rate_ / 1000.0)); };
  if (start_bit < ms(kFirstLeaderMs + kBreakMs + kLeaderMs)) return false;
  // The middle of the break, clear of its edges: 1200 Hz over the leader's 1900 Hz.
  const uint64_t break_end = start_bit - ms(kLeaderMs);
  const auto in_break = powers_at(break_end - ms(kBreakMs - kBreakEdgeMs), ms(kBreakMs - 2.0 * kBreakEdgeMs));
  if (!in_break || (*in_break)[k1200] <= kPurity * (*in_break)[k1900]) return false;
  const uint64_t first_leader = break_end - ms(kBreakMs + kFirstLeaderMs);
  int leader = 0;
  for (int k = 0; k < kLeaderWindows; ++k) {
    const auto p = powers_at(first_leader + static_cast<uint64_t>(k) * window_, window_);
    if (!p) return false;
    leader += pure(*p, k1900);
  }
  return leader >= kLeaderNeeded;
}

}  // namespace corvid::sstv
