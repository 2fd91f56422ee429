#pragma once
#include <optional>
#include <string>

namespace corvid::adif {

// The ADIF name of the amateur band holding a frequency in MHz ("20m" for 14.074), or nothing
// when it lies outside every band. Both band edges are inclusive.
std::optional<std::string> band_from_freq(double mhz);

}  // namespace corvid::adif
