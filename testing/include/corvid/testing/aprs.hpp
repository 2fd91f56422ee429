#pragma once
// APRS test signals built from the bottom up, each layer usable alone: AX.25 UI frames from
// monitor-format text, the FCS, HDLC flags with bit stuffing, NRZI, and Bell-202 AFSK at any
// sample rate with an optional tilt between the tones (pre- or de-emphasis) and noise.
//
// The CRC and framing here are written independently of the decoder's code on purpose: a test
// that builds its signal with the decoder's own routines cannot catch their faults.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testing {

// One AX.25 address field entry: "N0CALL", "N0CALL-9"; for digipeaters a trailing "*" sets the
// has-been-repeated bit. `last` sets the end-of-address bit.
std::vector<uint8_t> ax25_address(std::string_view call, bool last);

// A UI frame (control 0x03, PID 0xF0) without its FCS.
std::vector<uint8_t> ax25_ui_frame(std::string_view src, std::string_view dst,
                                   std::span<const std::string> path, std::string_view info);

// The same from monitor text "SRC>DST,DIGI1,DIGI2*:info".
std::vector<uint8_t> ax25_ui_frame(std::string_view monitor_line);

// The frame followed by its FCS (CRC-16/X.25, low byte first).
std::vector<uint8_t> append_fcs(std::span<const uint8_t> frame);

// Bits on the line (one per byte, 0 or 1): `flags_before` flags, the bytes LSB first with a 0
// stuffed after five ones, `flags_after` flags.
std::vector<uint8_t> hdlc_bits(std::span<const uint8_t> frame_with_fcs, std::size_t flags_before,
                               std::size_t flags_after);

// NRZI: a 0 bit toggles the line level, a 1 keeps it. `level` carries over between calls
// (true = mark).
std::vector<uint8_t> nrzi(std::span<const uint8_t> bits, bool& level);

struct AfskParams {
  double rate = 12000.0;
  double baud = 1200.0;
  double mark_hz = 1200.0;
  double space_hz = 2200.0;
  double amplitude = 0.5;  // of the mark tone
  // Space-tone level relative to the mark tone in dB: positive like a pre-emphasised transmitter
  // heard flat, negative like de-emphasised audio.
  double tilt_db = 0.0;
};

// Continuous-phase AFSK with exact fractional bit timing, so any rate works.
class AfskModulator {
 public:
  explicit AfskModulator(AfskParams params);
  void levels(std::span<const uint8_t> line_levels);  // 1 = mark, 0 = space
  void silence(double seconds);
  // Flags, frame and FCS, NRZI-coded from the current line level.
  void frame(std::span<const uint8_t> frame_without_fcs, std::size_t flags_before = 30,
             std::size_t flags_after = 3);
  std::vector<float>& samples() { return out_; }

 private:
  AfskParams p_;
  std::vector<float> out_;
  double phase_ = 0.0;
  double clock_ = 0.0;  // samples owed to the current bit, fractional
  bool line_ = true;
};

// A recording of the given monitor lines, one transmission each with silence between them and
// around them, plus white noise at `snr_db` (in 2500 Hz) when `snr_db` is finite.
std::vector<float> aprs_audio(std::span<const std::string> monitor_lines, const AfskParams& params,
                              double gap_seconds, double snr_db, uint32_t seed);

}  // namespace corvid::testing
