#include "commands.hpp"
#include "corvid/receiver/records.hpp"
#include "corvid/rxbench/trace.hpp"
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
    // The line of a live WSPR decode, its text worded as the receiver words it, so that one
    // parser reads both.
    receiver::RxDecode line;
    line.utc = fmt::format("{:02}{:02}{:02}", start_second / 3600, start_second / 60 % 60, start_second % 60);
    line.mode = "WSPR";
    for (const auto& d : found) {
      line.text = fmt::format("{} {} {} dBm", d.call, d.grid, d.power);
      line.snr = static_cast<float>(d.snr);
      line.dt = static_cast<float>(d.dt);
      line.freq_hz = static_cast<float>(d.freq);
      fmt::print("{}\n", decode_line(line));
    }
    return found.size();
  });
}

}  // namespace corvid::rxbench
