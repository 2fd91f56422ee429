#pragma once
// WSPR decoding of one two-minute slot of audio.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvid::wspr {

struct WsprDecode {
  std::string call;   // trimmed, at least 3 characters
  std::string grid;   // four-character locator
  double freq = 0;    // audio frequency of the signal centre, Hz
  double dt = 0;      // start of the signal, s, from 1 s after the audio starts (as wsprd counts)
  double drift = 0;   // Hz over 110.6 s
  double snr = 0;     // dB in 2500 Hz, within [-35, 20]
  double sync = 0;    // synchronisation metric of the best fit
  int32_t power = 0;  // dBm
};

// Decodes every type-1 WSPR message within 110 Hz of `centre_hz`: strongest first, then in each
// later pass what the subtraction of the earlier decodes uncovered.
// Needs about 55.3 s of audio; anything shorter gives nothing. Any rate from 375 Hz up works (the
// signal must of course lie below half of it), the work growing with the length of the audio
// only; a rate below 375 Hz gives nothing.
std::vector<WsprDecode> decode(std::span<const float> samples, uint32_t sample_rate,
                               double centre_hz);

}  // namespace corvid::wspr
