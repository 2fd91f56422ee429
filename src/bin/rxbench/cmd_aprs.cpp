#include "commands.hpp"
#include "corvid/aprs/aprs.hpp"
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/text.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <string>

namespace corvid::rxbench {
namespace {

std::string packet_line(double t, const aprs::AprsPacket& p) {
  const std::string position =
      p.lat && p.lon ? fmt::format("{:.4} {:.4}", num(*p.lat), num(*p.lon)) : std::string("-");
  std::string weather;
  if (p.weather) {
    const auto& w = *p.weather;
    weather = fmt::format(" wx t={} wind={}/{} hum={} p={}", some(w.temp_c), some(w.wind_dir),
                          some(w.wind_kmh), some(w.humidity), some(w.pressure_hpa));
  }
  return fmt::format("{:6.1}s {:>10} > {:<7} via {:<24} {:<9} {} {} {}{}\n", num(t), p.src, p.dst,
                     fmt::to_string(fmt::join(p.path, ",")), p.kind, position, p.symbol.value_or(""), p.comment,
                     weather);
}

}  // namespace

int cmd_aprs(const Args& args) {
  const auto audio = load_wav_arg(args, 2);
  if (!audio) {
    return kExitFailure;
  }
  print_preamble(*audio);
  aprs::Aprs decoder(audio->rate);
  std::size_t packets = 0;
  feed_chunks(audio->samples, audio->rate, kChunk, [&](std::span<const float> chunk, double t) {
    for (const auto& p : decoder.push(chunk)) {
      ++packets;
      fmt::print("{}", packet_line(t, p));
    }
  });
  std::fflush(stdout);
  fmt::print(stderr, "{} packets\n", packets);
  return kExitOk;
}

}  // namespace corvid::rxbench
