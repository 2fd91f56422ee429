/*
 * Feeds audio blocks to the MSK144 decoder and turns each message it returns into a decode record.
 * follow_rate must run before push, which does nothing while no decoder exists.
 */
#include "msk_feed.hpp"

#include "corvid/util/log.hpp"
#include "time_label.hpp"

namespace corvid::receiver {
namespace {
constexpr float kAudioHz = 1500.0f;
constexpr float kToleranceHz = 100.0f;
}  // namespace

void MskFeed::follow_rate(const ChainView& chain) { rtd_.follow(chain.rate, kAudioHz, kToleranceHz); }

void MskFeed::push(std::span<const float> samples, const ChainView& chain) {
  msk144::Rtd* rtd = rtd_.get();
  if (rtd == nullptr) return;
  for (auto& d : rtd->push(samples)) {
    // One clock reading serves both the label and day_ms, so they cannot fall on different sides
    // of midnight.
    const double now = outlets_.clock->unix_seconds();
    util::logger(util::kLogReceiver)->info("msk144: {} snr {} t {:.1f} f {:.0f}", d.text, d.snr, d.t, d.freq);
    RxDecode decode;
    decode.utc = utc_label(now);
    // Moved out after the log line above has used it.
    decode.text = std::move(d.text);
    decode.band = band_of(chain.freq_khz);
    decode.mode = "MSK144";
    decode.dial_khz = chain.freq_khz;
    decode.day_ms = day_ms(now);
    decode.snr = static_cast<float>(d.snr);
    decode.dt = d.t;
    decode.freq_hz = d.freq;
    deliver(outlets_.on_decode, std::move(decode));
  }
}

}  // namespace corvid::receiver
