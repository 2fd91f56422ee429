#include "corvid/aprs/aprs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace corvid::aprs {
namespace {

constexpr double kMark = 1200.0;
constexpr double kSpace = 2200.0;
constexpr double kBaud = 1200.0;
constexpr uint32_t kLowestRate = 4800;
constexpr std::size_t kMaxFrame = 400;  // bytes including the FCS
constexpr std::size_t kMinFrame = 17;   // shortest frame worth checking: 16 bytes and the FCS

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

}  // namespace

uint16_t crc16_x25(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return static_cast<uint16_t>(~crc);
}

Aprs::Aprs(uint32_t sample_rate) {
  // Below 4800 Hz the space tone has no room under the Nyquist frequency; such rates (0 among
  // them) are taken as 8000 Hz so that the decoder stays well-defined. Rates from 4800 Hz up are
  // used as they are: treating real 6000-Hz audio as 8000 Hz would put every tone and the bit
  // clock in the wrong place.
  fs_ = sample_rate >= kLowestRate ? static_cast<double>(sample_rate) : 8000.0;
  n_ = std::max<std::size_t>(4, static_cast<std::size_t>(std::llround(fs_ / kBaud)));
  history_.assign(2 * n_, 0.0f);
  auto table = [&](double f, bool sine) {
    std::vector<float> t(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      const double arg = 2.0 * std::numbers::pi * f * static_cast<double>(i) / fs_;
      t[i] = static_cast<float>(sine ? std::sin(arg) : std::cos(arg));
    }
    return t;
  };
  mark_cos_ = table(kMark, false);
  mark_sin_ = table(kMark, true);
  space_cos_ = table(kSpace, false);
  space_sin_ = table(kSpace, true);
  frame_.reserve(kMaxFrame);
  step_ = kBaud / fs_;
  alpha_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * kBaud / fs_));
}

std::vector<AprsPacket> Aprs::push(std::span<const float> samples) {
  std::vector<AprsPacket> out;
  const std::size_t n = n_;
  for (float x : samples) {
    history_[pos_] = x;
    history_[pos_ + n] = x;
    pos_ = pos_ + 1 == n ? 0 : pos_ + 1;

    // The window, oldest sample first, is contiguous in the doubled history.
    const float* w = history_.data() + pos_;
    float mc = 0.0f, ms = 0.0f, sc = 0.0f, ss = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float s = w[i];
      mc += s * mark_cos_[i];
      ms += s * mark_sin_[i];
      sc += s * space_cos_[i];
      ss += s * space_sin_[i];
    }
    const float d = (mc * mc + ms * ms) - (sc * sc + ss * ss);
    value_ += alpha_ * (d - value_);

    const bool sign = value_ > 0.0f;
    if (sign != last_sign_) {
      // A tone change marks a bit edge: nudge the sampling instant toward mid-bit.
      const double e = phase_ - 0.5;
      phase_ -= 0.12 * std::copysign(1.0, e) * std::min(std::abs(e), 0.5);
      last_sign_ = sign;
    }
    phase_ += step_;
    if (phase_ < 1.0) continue;
    phase_ -= 1.0;
    on_bit(sign, out);
  }
  return out;
}

void Aprs::on_bit(bool level, std::vector<AprsPacket>& out) {
  const bool bit = level == prev_level_;  // NRZI: no change is a one
  prev_level_ = level;
  flag_reg_ = ((flag_reg_ << 1) | (bit ? 1u : 0u)) & 0xFFu;
  if (flag_reg_ == 0x7E) {
    on_flag(out);
    return;
  }
  if (!in_frame_) return;
  if (!bit) {
    const bool stuffed = ones_ == 5;
    ones_ = 0;
    if (stuffed) return;
  } else if (++ones_ > 6) {
    in_frame_ = false;  // abort sequence
    frame_.clear();
    return;
  }
  if (bit) byte_ |= static_cast<uint8_t>(1u << (nbits_ % 8));
  if (++nbits_ == 8) {
    const bool overlong = frame_.size() >= kMaxFrame;
    frame_.push_back(byte_);
    byte_ = 0;
    nbits_ = 0;
    if (overlong) {
      in_frame_ = false;
      frame_.clear();
    }
  }
}

void Aprs::on_flag(std::vector<AprsPacket>& out) {
  bool good = false;
  if (in_frame_ && frame_.size() >= kMinFrame) {
    const std::size_t body = frame_.size() - 2;
    const uint16_t crc = crc16_x25(std::span(frame_).first(body));
    good = frame_[body] == (crc & 0xFF) && frame_[body + 1] == (crc >> 8);
    if (good) frame_.resize(body);
  }
  if (good && frame_ != last_frame_) {
    if (auto packet = parse_ax25(frame_)) out.push_back(std::move(*packet));
    last_frame_.swap(frame_);  // the old last frame's storage becomes the new frame buffer
  }
  in_frame_ = true;
  frame_.clear();
  if (frame_.capacity() < kMaxFrame) frame_.reserve(kMaxFrame);
  ones_ = 0;
  nbits_ = 0;
  byte_ = 0;
}

}  // namespace corvid::aprs
