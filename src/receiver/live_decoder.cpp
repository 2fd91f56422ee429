/*
 * Helpers shared by the decoder feeds: the rate tolerance test and the band lookup.
 */
#include "live_decoder.hpp"

#include "corvid/adif/band.hpp"

namespace corvid::receiver {

bool rate_moved_beyond_tolerance(uint32_t built, uint32_t rate) {
  const uint32_t difference = built > rate ? built - rate : rate - built;
  // At 12000 Hz the limit is 60: 11940 is kept, 11939 is rebuilt.
  return difference > rate / 200;
}

std::string band_of(double freq_khz) { return adif::band_from_freq(freq_khz / 1000.0).value_or(""); }

}  // namespace corvid::receiver
