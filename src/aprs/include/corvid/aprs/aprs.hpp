#pragma once
// 1200-baud Bell-202 AFSK (mark 1200 Hz, space 2200 Hz) to APRS packets: tone correlator,
// bit clock, NRZI, HDLC flags and bit unstuffing, CRC-16/X.25, then the AX.25/APRS parser.
// All state carries over between calls, so how the audio is cut into blocks never changes the
// packets found.
#include "corvid/aprs/packet.hpp"
#include "corvid/dsp/rate_range.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvid::aprs {

class Aprs {
 public:
  // From 4800 Hz the 2200 Hz tone fits under the Nyquist frequency. The correlator spans one bit,
  // so its work per sample grows with the rate.
  static constexpr dsp::RateRange kSampleRates{4800, dsp::kHighestAudioRate};

  // A decoder for audio at `sample_rate`, or why there can be none (a rate outside kSampleRates).
  static std::expected<Aprs, std::string> create(uint32_t sample_rate);

  // Rates below 4800 Hz (where the 2200 Hz tone cannot be represented) are treated as 8000 Hz.
  // Above kSampleRates the decoder takes every sample and decodes nothing.
  explicit Aprs(uint32_t sample_rate);

  // Samples at the constructor's rate, any scale. Returns the packets whose frames ended in this
  // block, in order. An identical frame right after the previous good one is dropped (the same
  // packet heard twice); a digipeated copy differs in its path and is kept.
  std::vector<AprsPacket> push(std::span<const float> samples);

 private:
  // Bit clock, NRZI and HDLC deframing behind one discriminator.
  struct Slicer {
    float value = 0.0f;  // smoothed discriminator, > 0 for mark
    double phase = 0.0;
    uint32_t flag_reg = 0;
    uint32_t ones = 0;
    uint32_t nbits = 0;
    uint8_t byte = 0;
    bool last_sign = false;
    bool prev_level = true;
    bool in_frame = false;
    std::vector<uint8_t> frame;
  };
  void step(Slicer& s, float d, std::vector<AprsPacket>& out);
  void on_bit(Slicer& s, bool level, std::vector<AprsPacket>& out);
  void on_flag(Slicer& s, std::vector<AprsPacket>& out);

  std::size_t n_;               // correlator length, one bit
  std::vector<float> history_;  // each sample stored twice so a window is contiguous
  std::size_t pos_ = 0;
  std::vector<float> mark_cos_, mark_sin_, space_cos_, space_sin_;
  std::vector<uint8_t> last_frame_;
  double fs_;
  bool usable_rate_;
  double step_;
  float alpha_;
  // Tone-energy difference as it is: the reference slicer.
  Slicer plain_;
  // Each tone's amplitude over its own envelope, so that a transmitter's pre-emphasis or a
  // receiver's de-emphasis (one tone several dB louder) does not bias the decision.
  Slicer levelled_;
  float mark_env_ = 0.0f, space_env_ = 0.0f;
  float attack_, decay_;
};

// CRC-16/X.25 (reflected 0x8408, initial 0xFFFF, complemented), as carried in the AX.25 FCS:
// low byte first.
uint16_t crc16_x25(std::span<const uint8_t> bytes);

}  // namespace corvid::aprs
