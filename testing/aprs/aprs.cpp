/*
 * Turns text lines of the form SRC>DST,PATH:info into audio samples of AX.25 frames keyed with two
 * tones. Each line becomes address and payload bytes, gains a checksum, is bit-stuffed between
 * flags, NRZI-coded and then rendered as sine samples. The coding steps are free functions that
 * keep no state. The modulator appends to one sample buffer and carries tone phase, bit clock and
 * line level between calls, so the order of calls shapes the signal.
 */
#include "corvid/testing/aprs.hpp"

#include "corvid/testing/signal.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace corvid::testing {

// Builds the seven-byte address field. "CALL-7*" ends in 0xEE: 0x60, 7 shifted to 0x0E, and 0x80
// for the star; with last set it is 0xEF.
std::vector<uint8_t> ax25_address(std::string_view call, bool last) {
  bool repeated = false;
  // The star has to go first, or the SSID loop would take it for a digit.
  if (!call.empty() && call.back() == '*') {
    repeated = true;
    call.remove_suffix(1);
  }
  unsigned ssid = 0;
  if (auto dash = call.find('-'); dash != std::string_view::npos) {
    for (char c : call.substr(dash + 1)) ssid = ssid * 10 + unsigned(c - '0');
    call = call.substr(0, dash);
  }
  if (call.size() > 6 || ssid > 15) throw std::invalid_argument("bad AX.25 address");
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = i < call.size() ? call[i] : ' ';
    // The shift keeps bit 0 clear, since a set bit 0 marks the end of the address list.
    out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) << 1));
  }
  // Bits 5 and 6 are reserved and sent as ones; bit 7 is the has-been-repeated bit for
  // digipeaters.
  out.push_back(static_cast<uint8_t>(0x60 | (ssid << 1) | (repeated ? 0x80 : 0) | (last ? 1 : 0)));
  return out;
}

std::vector<uint8_t> ax25_ui_frame(std::string_view src, std::string_view dst,
                                   std::span<const std::string> path, std::string_view info) {
  // Destination goes first on the air, although the text form names the source first.
  std::vector<uint8_t> f = ax25_address(dst, false);
  auto s = ax25_address(src, path.empty());
  f.insert(f.end(), s.begin(), s.end());
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto d = ax25_address(path[i], i + 1 == path.size());
    f.insert(f.end(), d.begin(), d.end());
  }
  // Control byte for an unnumbered information frame, then the protocol byte for no layer 3.
  f.push_back(0x03);
  f.push_back(0xF0);
  f.insert(f.end(), info.begin(), info.end());
  return f;
}

std::vector<uint8_t> ax25_ui_frame(std::string_view line) {
  // The first colon ends the header, so the info text may itself contain ':' or '>'.
  const auto colon = line.find(':');
  const auto gt = line.find('>');
  if (colon == std::string_view::npos || gt == std::string_view::npos || gt > colon)
    throw std::invalid_argument("monitor line needs SRC>DST:info");
  std::vector<std::string> parts;
  std::string_view route = line.substr(gt + 1, colon - gt - 1);
  // Runs at least once, so parts is never empty and parts.front() below is valid. "B,C*" gives B
  // as destination and C* as path.
  for (;;) {
    const auto comma = route.find(',');
    parts.emplace_back(route.substr(0, comma));
    if (comma == std::string_view::npos) break;
    route.remove_prefix(comma + 1);
  }
  const std::vector<std::string> path(parts.begin() + 1, parts.end());
  return ax25_ui_frame(line.substr(0, gt), parts.front(), path, line.substr(colon + 1));
}

std::vector<uint8_t> append_fcs(std::span<const uint8_t> frame) {
  // Bit by bit, the way the polynomial is defined.
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : frame) {
    for (int k = 0; k < 8; ++k) {
      const bool feedback = ((crc ^ (byte >> k)) & 1) != 0;
      crc = static_cast<uint16_t>(crc >> 1);
      if (feedback) crc ^= 0x8408;
    }
  }
  // The inverted CRC goes out low byte first, matching the bit order used above.
  crc = static_cast<uint16_t>(~crc);
  std::vector<uint8_t> out(frame.begin(), frame.end());
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return out;
}

std::vector<uint8_t> hdlc_bits(std::span<const uint8_t> frame, std::size_t flags_before,
                               std::size_t flags_after) {
  std::vector<uint8_t> bits;
  auto flag = [&] {
    for (int k = 0; k < 8; ++k) bits.push_back((0x7E >> k) & 1);
  };
  for (std::size_t i = 0; i < flags_before; ++i) flag();
  // The run of ones carries across byte boundaries but skips the flags, whose six ones must stay
  // unstuffed to be recognisable. A first byte of 0xFF becomes 111110111 and leaves a count of 3.
  int ones = 0;
  for (uint8_t byte : frame) {
    for (int k = 0; k < 8; ++k) {
      const uint8_t b = (byte >> k) & 1;
      bits.push_back(b);
      ones = b ? ones + 1 : 0;
      if (ones == 5) {
        bits.push_back(0);
        ones = 0;
      }
    }
  }
  for (std::size_t i = 0; i < flags_after; ++i) flag();
  return bits;
}

// A zero toggles the level and a one holds it: 0 1 1 0 from a low level gives 1 1 1 0. The final
// level is handed back through the reference.
std::vector<uint8_t> nrzi(std::span<const uint8_t> bits, bool& level) {
  std::vector<uint8_t> out;
  out.reserve(bits.size());
  for (uint8_t b : bits) {
    if (!b) level = !level;
    out.push_back(level ? 1 : 0);
  }
  return out;
}

AfskModulator::AfskModulator(AfskParams params) : p_(params) {}

void AfskModulator::levels(std::span<const uint8_t> line_levels) {
  const double per_bit = p_.rate / p_.baud;
  const double space_amp = p_.amplitude * std::pow(10.0, p_.tilt_db / 20.0);
  for (uint8_t lv : line_levels) {
    const double f = lv ? p_.mark_hz : p_.space_hz;
    const double a = lv ? p_.amplitude : space_amp;
    const double dphi = 2.0 * std::numbers::pi * f / p_.rate;
    // Carries the fraction of a sample into the next bit. At 36.75 samples per bit, starting from
    // 0, four bits get 37, 37, 36 and 37 samples, 147 in all, so timing does not drift.
    clock_ += per_bit;
    while (clock_ >= 0.5) {  // samples whose instant falls inside this bit
      out_.push_back(static_cast<float>(a * std::sin(phase_)));
      // Phase runs on through tone changes, avoiding jumps in the waveform; the wrap keeps it
      // small.
      phase_ = std::fmod(phase_ + dphi, 2.0 * std::numbers::pi);
      clock_ -= 1.0;
    }
    line_ = lv != 0;
  }
}

void AfskModulator::silence(double seconds) {
  out_.resize(out_.size() + static_cast<std::size_t>(std::llround(seconds * p_.rate)), 0.0f);
}

void AfskModulator::frame(std::span<const uint8_t> frame_without_fcs, std::size_t flags_before,
                          std::size_t flags_after) {
  const auto bits = hdlc_bits(append_fcs(frame_without_fcs), flags_before, flags_after);
  // A copy is enough, as levels() stores the last level back in line_.
  bool level = line_;
  levels(nrzi(bits, level));
}

std::vector<float> aprs_audio(std::span<const std::string> monitor_lines, const AfskParams& params,
                              double gap_seconds, double snr_db, uint32_t seed) {
  AfskModulator m(params);
  m.silence(gap_seconds);
  double power = 0.0;
  std::size_t keyed = 0;
  for (const auto& line : monitor_lines) {
    const std::size_t before = m.samples().size();
    m.frame(ax25_ui_frame(line));
    const auto& s = m.samples();
    // Mean power times length gives energy, so longer frames weigh more in the average.
    power += mean_power(std::span(s).subspan(before)) * double(s.size() - before);
    keyed += s.size() - before;
    m.silence(gap_seconds);
  }
  std::vector<float> out = std::move(m.samples());
  // Noise is set against the power while keyed, not diluted by the gaps.
  if (std::isfinite(snr_db) && keyed > 0) add_noise(out, params.rate, snr_db, power / double(keyed), seed);
  return out;
}

}  // namespace corvid::testing
