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
// Far above any audio scale in use (16-bit counts included), far below where the squared tone
// sums overflow a float.
constexpr float kMaxSample = 1e12f;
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

std::expected<Aprs, std::string> Aprs::create(uint32_t sample_rate) {
  if (auto usable = kSampleRates.check(sample_rate, "APRS decoding"); !usable) return std::unexpected(usable.error());
  return Aprs(sample_rate);
}

Aprs::Aprs(uint32_t sample_rate) : usable_rate_(sample_rate <= kSampleRates.highest) {
  // Below 4800 Hz the space tone has no room under the Nyquist frequency; such rates (0 among
  // them) are taken as 8000 Hz so that the decoder stays well-defined. Rates from 4800 Hz up are
  // used as they are: treating real 6000-Hz audio as 8000 Hz would put every tone and the bit
  // clock in the wrong place. A decoder that ignores its audio needs no tables a bit long at an
  // absurd rate.
  fs_ = sample_rate >= kSampleRates.lowest && usable_rate_ ? static_cast<double>(sample_rate) : 8000.0;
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
  plain_.frame.reserve(kMaxFrame);
  levelled_.frame.reserve(kMaxFrame);
  step_ = kBaud / fs_;
  alpha_ = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * kBaud / fs_));
  // The envelopes follow a rising tone within about a third of a bit and let go over about
  // a hundred bits: far longer than the longest run of one tone (six bits), and still quick to
  // settle on the next station.
  attack_ = static_cast<float>(1.0 - std::exp(-3.0 * kBaud / fs_));
  decay_ = static_cast<float>(1.0 - std::exp(-kBaud / (100.0 * fs_)));
}

std::vector<AprsPacket> Aprs::push(std::span<const float> samples) {
  std::vector<AprsPacket> out;
  if (!usable_rate_) return out;
  const std::size_t n = n_;
  for (float x : samples) {
    // A NaN or an overflow would stay in the smoothed values for good and silence the decoder;
    // such samples count as silence instead.
    if (!std::isfinite(x) || std::abs(x) > kMaxSample) x = 0.0f;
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
    const float mark = mc * mc + ms * ms;
    const float space = sc * sc + ss * ss;
    step(plain_, mark - space, out);

    const float ma = std::sqrt(mark), sa = std::sqrt(space);
    mark_env_ += (ma > mark_env_ ? attack_ : decay_) * (ma - mark_env_);
    space_env_ += (sa > space_env_ ? attack_ : decay_) * (sa - space_env_);
    const float floor = 1e-30f;
    step(levelled_, ma / std::max(mark_env_, floor) - sa / std::max(space_env_, floor), out);
  }
  return out;
}

void Aprs::step(Slicer& s, float d, std::vector<AprsPacket>& out) {
  s.value += alpha_ * (d - s.value);
  const bool sign = s.value > 0.0f;
  if (sign != s.last_sign) {
    // A tone change marks a bit edge: nudge the sampling instant toward mid-bit.
    const double e = s.phase - 0.5;
    s.phase -= 0.12 * std::copysign(1.0, e) * std::min(std::abs(e), 0.5);
    s.last_sign = sign;
  }
  s.phase += step_;
  if (s.phase < 1.0) return;
  s.phase -= 1.0;
  on_bit(s, sign, out);
}

void Aprs::on_bit(Slicer& s, bool level, std::vector<AprsPacket>& out) {
  const bool bit = level == s.prev_level;  // NRZI: no change is a one
  s.prev_level = level;
  s.flag_reg = ((s.flag_reg << 1) | (bit ? 1u : 0u)) & 0xFFu;
  if (s.flag_reg == 0x7E) {
    on_flag(s, out);
    return;
  }
  if (!s.in_frame) return;
  if (!bit) {
    const bool stuffed = s.ones == 5;
    s.ones = 0;
    if (stuffed) return;
  } else if (++s.ones > 6) {
    s.in_frame = false;  // abort sequence
    s.frame.clear();
    return;
  }
  if (bit) s.byte |= static_cast<uint8_t>(1u << (s.nbits % 8));
  if (++s.nbits == 8) {
    const bool overlong = s.frame.size() >= kMaxFrame;
    s.frame.push_back(s.byte);
    s.byte = 0;
    s.nbits = 0;
    if (overlong) {
      s.in_frame = false;
      s.frame.clear();
    }
  }
}

void Aprs::on_flag(Slicer& s, std::vector<AprsPacket>& out) {
  bool good = false;
  if (s.in_frame && s.frame.size() >= kMinFrame) {
    const std::size_t body = s.frame.size() - 2;
    const uint16_t crc = crc16_x25(std::span(s.frame).first(body));
    good = s.frame[body] == (crc & 0xFF) && s.frame[body + 1] == (crc >> 8);
    if (good) s.frame.resize(body);
  }
  // Both slicers share the last-frame memory: a frame that both recover is one packet.
  if (good && s.frame != last_frame_) {
    if (auto packet = parse_ax25(s.frame)) out.push_back(std::move(*packet));
    last_frame_.swap(s.frame);  // the old last frame's storage becomes the new frame buffer
  }
  s.in_frame = true;
  s.frame.clear();
  if (s.frame.capacity() < kMaxFrame) s.frame.reserve(kMaxFrame);
  s.ones = 0;
  s.nbits = 0;
  s.byte = 0;
}

}  // namespace corvid::aprs
