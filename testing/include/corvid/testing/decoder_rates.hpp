#pragma once
// Sample rates from none at all to the largest a WAV header can name, for the tests of how the
// streaming decoders (MSK144, APRS, weather fax, SSTV) take them: the usual rates are decoded,
// the others refused by the decoders' create() and ignored by a decoder built for them anyway.
#include <array>
#include <cstdint>
#include <limits>

namespace corvid::testing {

struct DecoderRate {
  uint32_t rate;
  bool usable;
};

inline constexpr std::array<DecoderRate, 12> kDecoderRates{{
    {0, false},
    {1, false},
    {7, false},
    {100, false},
    {8000, true},
    {11025, true},
    {12000, true},
    {22050, true},
    {48000, true},
    {192000, true},
    {1000000, false},
    {std::numeric_limits<uint32_t>::max(), false},
}};

}  // namespace corvid::testing
