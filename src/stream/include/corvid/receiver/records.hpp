#pragma once
// The records every receiver connection shares with its caller: what to start, how to steer it,
// what it reports, and the two callbacks through which all results leave the library.
#include "corvid/dsp/rate_range.hpp"
#include "corvid/util/json.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvid::receiver {

using util::Json;

// Event names; every event passes through the event callback with one of these.
namespace event {
inline constexpr std::string_view kStatus = "rx:status";
inline constexpr std::string_view kError = "rx:error";
inline constexpr std::string_view kMsg = "rx:msg";
inline constexpr std::string_view kSent = "rx:sent";
inline constexpr std::string_view kWaterfall = "rx:wf";
inline constexpr std::string_view kAudio = "rx:audio";
inline constexpr std::string_view kDetect = "rx:detect";
inline constexpr std::string_view kText = "rx:text";
inline constexpr std::string_view kSstv = "rx:sstv";
inline constexpr std::string_view kAprs = "rx:aprs";
}  // namespace event

// How hard FT8/FT4 slots are decoded: `deep` tries every step on every candidate; `fast` gives a
// crowded slot a fraction of the CPU for fewer of its weakest decodes (for many receivers on few
// cores).
enum class SlotDepth { deep, fast };

struct StartParams {
  std::string host;
  std::string url;       // OpenWebRX address; non-empty after trimming selects OpenWebRX
  std::string password;  // KiwiSDR password, empty for none
  std::string ident = "Quillmere";  // KiwiSDR ident_user: how the receiver's owner sees us
  std::string mode = "usb";
  std::string decoder;  // one decoder name, added to `decoders`
  // Decoders to run at once: any of "ft8", "ft4", "wspr", "msk144", "cw", "rtty", "psk31", "aprs",
  // "sstv", "fax" (FT8 and FT4 together each keep slots of their own). `decoder` and `ft8` (with
  // `ft4`) add theirs to these. Names match exactly; any other name selects nothing.
  std::vector<std::string> decoders;
  double freq_khz = 0.0;
  int32_t lo_cut = 200;
  int32_t hi_cut = 3000;
  uint16_t port = 8073;
  bool ft8 = false;
  bool ft4 = false;
  bool audio = true;
  bool waterfall = false;
  uint8_t wf_zoom = 9;
  SlotDepth slot_depth = SlotDepth::deep;
};

namespace cmd {
struct Tune {
  std::string mode;
  double freq_khz = 0.0;
  int32_t lo_cut = 0;
  int32_t hi_cut = 0;
};
struct Audio {
  bool on = true;
};
struct Ft8 {
  bool on = false;
  bool ft4 = false;
};
struct Waterfall {
  double cf_khz = 0.0;
  uint8_t zoom = 0;
};
struct Raw {
  std::string text;
};
// Replaces the decoders other than FT8/FT4 with the one named (empty: none).
struct Decoder {
  std::string name;
};
// Replaces the whole set, FT8/FT4 included, with these names (as StartParams::decoders).
struct Decoders {
  std::vector<std::string> names;
};
}  // namespace cmd

using RadioCmd = std::variant<cmd::Tune, cmd::Audio, cmd::Ft8, cmd::Waterfall, cmd::Raw, cmd::Decoder,
                              cmd::Decoders>;

struct RxStatus {
  bool running = false;
  std::string source;
  double freq_khz = 0.0;
  std::string mode = "usb";
  int32_t lo_cut = 200;
  int32_t hi_cut = 3000;
  uint32_t sample_rate = dsp::kReceiverAudioRate;
  float smeter_db = -127.0f;
  float slot_sec = 0.0f;
  uint32_t decodes_total = 0;
  bool ft8 = false;
  bool audio = false;
  uint8_t wf_zoom = 9;
  double wf_cf_khz = 0.0;
  double max_freq_khz = 30000.0;
  std::string message;
  std::string decoder;  // the decoders but FT8/FT4 (those show in `ft8`), joined by ","
  uint32_t audio_drops = 0;
  std::vector<std::pair<double, double>> ranges_khz;

  static RxStatus default_for(std::string source);
  // The body of "rx:status": every field under its key, keys in ascending order.
  Json to_json() const;
};

// How much audio a handle's connections have taken in, and how loud the latest block was: enough
// for a watcher to see that audio flows, and whether it is silent, without taking the audio
// itself ("rx:audio" costs a Base64 copy of every sample).
struct AudioLevel {
  uint64_t samples = 0;  // every sample pushed into an audio chain, for the handle's whole life
  // The RMS of the latest block in dB relative to full scale (1.0); minus infinity for digital
  // silence and before any audio.
  float level_dbfs = -std::numeric_limits<float>::infinity();
};

// The status of one connection, shared by all of its threads. Hold the mutex only for short
// updates and while a status body is serialised and delivered.
struct SharedStatus {
  std::mutex mutex;
  RxStatus status;
  // Written by the audio chain at every block, apart from the mutex so that reading them never
  // waits for a status being delivered.
  std::atomic<uint64_t> samples{0};
  std::atomic<float> level_dbfs{-std::numeric_limits<float>::infinity()};

  AudioLevel audio_level() const { return {samples.load(), level_dbfs.load()}; }
};
using StatusHandle = std::shared_ptr<SharedStatus>;

struct RxDecode {
  std::string utc;   // "hhmmss" UTC
  std::string text;
  std::string band;  // empty outside every band
  std::string mode;  // "FT8", "FT4", "WSPR" or "MSK144"
  double dial_khz = 0.0;
  uint32_t day_ms = 0;
  float snr = 0.0f;
  float dt = 0.0f;
  float freq_hz = 0.0f;
  // WSPR: the change of frequency over the transmission (110.6 s), Hz; other modes measure none.
  std::optional<float> drift_hz = std::nullopt;
};

// Both callbacks may be called from several threads at once.
using EventFn = std::function<void(std::string_view name, const Json& body)>;
using EventCallback = std::shared_ptr<const EventFn>;
using DecodeFn = std::function<void(RxDecode)>;
using DecodeCallback = std::shared_ptr<const DecodeFn>;

EventCallback make_event_callback(EventFn fn);
DecodeCallback make_decode_callback(DecodeFn fn);

// Calls the caller's callback; an exception thrown by it is logged and swallowed so that it can
// neither unwind a connection thread nor leave one of our locks held.
void emit(const EventCallback& on_event, std::string_view name, const Json& body);
void deliver(const DecodeCallback& on_decode, RxDecode decode);

}  // namespace corvid::receiver
