#pragma once
// What the loops accept from a server's stream. A server decides how many samples it sends and at
// which rate it says it sends them; both end up in every buffer downstream (the decoders' slots, a
// playback queue, a recording), so neither is taken on trust. Nor is a server that goes quiet.
#include "corvid/util/clock.hpp"

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::stream {

// Both kinds of server get this long to accept a connection and finish its handshake.
inline constexpr std::chrono::seconds kConnectTimeout{6};
// The narrowest waterfall span either kind of server offers; a deeper zoom asked for is taken as it.
inline constexpr uint8_t kMaxZoom = 14;

// Audio rates a web SDR really sends lie well inside this range (KiwiSDR 12 or 20.25 kHz,
// OpenWebRX 48 kHz); a rate outside it is a broken or hostile server.
inline constexpr uint32_t kMinAudioRate = 4000;
inline constexpr uint32_t kMaxAudioRate = 96000;

bool audio_rate_possible(uint32_t rate);

// A live receiver sends audio or waterfall lines many times a second; one that has sent nothing at
// all for this long has stalled, and the loop ends with "<who> sent nothing for 30 s".
inline constexpr std::chrono::seconds kSilenceLimit{30};
std::string silence_error(std::string_view who, std::chrono::seconds limit = kSilenceLimit);

// Tells a stream that floods audio from one that arrives in bursts. Samples are counted against a
// pace of kFloodFactor times the stream's rate; what arrives beyond that pace piles up, and once
// the pile exceeds kFloodAllowance seconds of audio the stream is a flood. A stream at its rate
// never piles anything up, and a burst of buffered audio (a server catching up after a stall) of
// up to that allowance passes. So a stream sent at 5 times its rate ends after about 10 s, one
// sent a thousand times too fast within milliseconds. A waterfall stream is held to the same rule,
// counted in lines against its line rate.
class FloodGuard {
 public:
  static constexpr double kFloodFactor = 4.0;
  static constexpr double kFloodAllowance = 10.0;  // seconds of audio at the stream's rate

  // `samples` arrived at `at` on a stream of `rate` Hz; false once the stream floods (and from
  // then on).
  bool count(std::size_t samples, uint32_t rate, util::Clock::Instant at);

  // The error a loop ends with: "<who> sends audio faster than 4 times its rate of <rate> Hz".
  static std::string flood_error(std::string_view who, uint32_t rate);
  // The same for a waterfall stream of `lines_per_second`: "<who> sends waterfall lines faster
  // than 4 times its rate of <lines_per_second> a second".
  static std::string line_flood_error(std::string_view who, uint32_t lines_per_second);

 private:
  double pile_ = 0.0;  // samples beyond the tolerated pace
  std::optional<util::Clock::Instant> last_;
  bool flooded_ = false;
};

}  // namespace corvid::stream
