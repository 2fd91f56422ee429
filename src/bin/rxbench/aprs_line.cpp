/*
 * Builds the single output line for one packet, in which a missing position still fills its place
 * while weather is left out altogether.
 */
#include "aprs_line.hpp"

#include "corvid/rxbench/text.hpp"

#include <fmt/format.h>

namespace corvid::rxbench {

std::string packet_line(double t, const aprs::AprsPacket& p) {
  const std::string position =
      p.lat && p.lon ? fmt::format("{:.4} {:.4}", num(*p.lat), num(*p.lon)) : std::string("-");
  std::string weather;
  if (p.weather) {
    const auto& w = *p.weather;
    weather = fmt::format(" wx t={} wind={}/{} hum={} p={}", some(w.temp_c), some(w.wind_dir),
                          some(w.wind_kmh), some(w.humidity), some(w.pressure_hpa));
  }
  // The widths are minimums: a longer path pushes the rest right and is not cut.
  return fmt::format("{:6.1}s {:>10} > {:<7} via {:<24} {:<9} {} {} {}{}\n", num(t), p.src, p.dst,
                     fmt::to_string(fmt::join(p.path, ",")), p.kind, position, p.symbol.value_or(""), p.comment,
                     weather);
}

}  // namespace corvid::rxbench
