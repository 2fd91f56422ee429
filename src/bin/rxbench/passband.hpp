#pragma once
// The passband that goes with a demodulation mode word, for the listening forms' defaults and for
// the retune of "owrx".
#include <cstdint>
#include <string_view>

namespace corvid::rxbench {

struct Passband {
  int32_t lo_cut;  // Hz relative to the dial frequency
  int32_t hi_cut;
};

// am -4000..4000, cw 300..700, lsb -3000..-200, nbfm -6000..6000, any other (usb) 200..3000.
Passband passband(std::string_view mode);

}  // namespace corvid::rxbench
