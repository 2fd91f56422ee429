// libFuzzer target: arbitrary bytes as the text messages of an OpenWebRX session, one per line,
// each applied to one server model the way the connection loop does. Every event body and the
// status must serialise (the strict dump throws on invalid UTF-8), and whatever numbers the
// server announced must be safe to hand on to profile choice, the DSP message and the waterfall.
#include "corvid/openwebrx/server.hpp"
#include "corvid/openwebrx/waterfall.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid;
  using namespace corvid::openwebrx;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto on_event = std::make_shared<const receiver::EventFn>(
      [](std::string_view, const util::Json& body) { (void)body.dump(); });
  receiver::SharedStatus status;
  Server server;

  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto message = parse_message(line, "fuzz");
    if (!message) continue;
    const auto applied = apply_json(server, *message, status, on_event);
    if (!applied) break;  // the loop ends on a refusal
    if (!*applied || !(server.samp_rate > 0.0)) continue;
    // A new configuration: a waterfall line as the server would now send it.
    static const std::string payload(600, '\x41');
    const auto values = decode_waterfall_payload(payload, server.fft_size, server.fft_adpcm);
    WfSmoothing smoothing;
    (void)wf_frame(server.center_freq, server.samp_rate, server.center_freq / 1000.0,
                   server.samp_rate / 1000.0, values, smoothing);
  }

  (void)status.status.to_json().dump();
  (void)server.ranges_khz();
  for (const double khz : {0.0, 7074.0, 14074.0, 145500.0, server.center_freq / 1000.0}) {
    (void)server.covers(khz);
    (void)tune_profile(server, khz);
    (void)dsp_params("usb", 300, 2700, server.center_freq, khz, -150.0f).dump();
  }
  for (const auto& profile : server.profiles) (void)tokens_score(band_tokens(profile.name), 7074.0);
  return 0;
}
