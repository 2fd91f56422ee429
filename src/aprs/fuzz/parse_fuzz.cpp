// libFuzzer target: arbitrary bytes as an AX.25 frame, as an information field on its own, and as
// weather and coordinate text. Beyond not crashing, every packet must serialise to valid UTF-8
// JSON (the strict dump throws otherwise) and a frame must parse the same way twice.
#include "corvid/aprs/packet.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid::aprs;
  const std::span<const uint8_t> bytes(data, size);

  if (auto p = parse_ax25(bytes)) {
    (void)to_json(*p).dump();
    if (parse_ax25(bytes) != p) std::abort();
  }

  AprsPacket q;
  q.dst = "S32U6T";  // lets Mic-E bodies decode without a valid frame around them
  parse_info(q, bytes);
  (void)to_json(q).dump();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto w = parse_weather(text)) (void)to_json(*w).dump();
  (void)parse_latlon(text, true);
  (void)parse_latlon(text, false);
  return 0;
}
