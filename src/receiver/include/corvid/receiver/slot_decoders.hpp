#pragma once
// The whole-slot decoders the audio chain hands its FT8/FT4 and WSPR slots to, on the workers of
// the shared slot pool. They are functions here so that a program can stand in others (a test, a slow decoder
// to check that slots never hold up the audio).
#include "corvid/ft8/ft8.hpp"
#include "corvid/wspr/wspr.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace corvid::receiver {

struct SlotDecoders {
  // Called from several slot workers at once.
  std::function<std::vector<ft8::Ft8Decode>(std::span<const float> samples, uint32_t rate, bool ft4)>
      ft8 = ft8::decode;
  std::function<std::vector<wspr::WsprDecode>(std::span<const float> samples, uint32_t rate,
                                              double centre_hz)>
      wspr = wspr::decode;
};

}  // namespace corvid::receiver
