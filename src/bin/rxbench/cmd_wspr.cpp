#include "commands.hpp"
#include "corvid/rxbench/text.hpp"
#include "corvid/wspr/wspr.hpp"
#include "slot_files.hpp"

#include <fmt/core.h>

namespace corvid::rxbench {
namespace {

constexpr double kSlotSeconds = 120.0;
// WSJT-X puts the 200 Hz WSPR sub-band at 1400..1600 Hz of USB audio; the decoder searches
// 110 Hz either side of its centre.
constexpr double kCentreHz = 1500.0;

}  // namespace

int cmd_wspr(const Args& args) {
  return decode_slots(args, kSlotSeconds, [](std::span<const float> slot, uint32_t rate,
                                             uint32_t start_second) {
    const auto found = wspr::decode(slot, rate, kCentreHz);
    for (const auto& d : found) {
      fmt::print("{:02}{:02} {:+4.0} {:+5.1} {:7.1} {:+3.0}  {} {} {}\n", start_second / 3600,
                 start_second / 60 % 60, num(d.snr), num(d.dt), num(d.freq), num(d.drift), d.call,
                 d.grid, d.power);
    }
    return found.size();
  });
}

}  // namespace corvid::rxbench
