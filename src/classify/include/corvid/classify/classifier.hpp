#pragma once
// Signal classifier: names the kind of signal present in the receiver's passband (SSTV, AM/FM
// broadcast, voice, RTTY, CW, PSK31, FT8, FT4, WSPR, a carrier, some other digital mode, or noise)
// from the last two seconds of audio and the last sixteen seconds of power.
#include "corvid/dsp/rate_range.hpp"
#include "corvid/util/clock.hpp"
#include "corvid/util/json.hpp"

#include <cstdint>
#include <array>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid::classify {

struct Detection {
  std::string mode;      // "sstv", "am", "fm", "voice", "broadcast", "noise", "rtty", "cw", "psk",
                         // "ft8", "ft4", "digital", "wspr" or "carrier"
  float conf = 0.0f;     // 0 ... 1
  float freq_hz = 0.0f;  // audio frequency of the deciding component, 0 for band-wide results
  float width_hz = 0.0f;
  uint32_t count = 0;  // components supporting the decision

  friend bool operator==(const Detection&, const Detection&) = default;
};

// The "rx:detect" body: {"conf", "count", "freq_hz", "mode", "width_hz"}.
util::Json to_json(const Detection& detection);

class Classifier {
 public:
  // Rates it analyses, Hz. Below the lowest, two seconds are shorter than one spectrogram frame;
  // above the highest, the two-second window would grow without bound with the rate announced.
  static constexpr dsp::RateRange kSampleRates{512, dsp::kHighestAudioRate};

  // `rate` in Hz; the clock gives the one-second spacing of analyses and the wall-time stamps of
  // the power history (slot timing of FT8/FT4, the WSPR cycle). A rate outside kSampleRates is
  // refused with a message saying so; nothing is allocated for it.
  static std::expected<Classifier, std::string> create(
      uint32_t rate, std::shared_ptr<const util::Clock> clock = util::system_clock());

  uint32_t rate() const { return rate_; }

  // Takes audio in blocks of any length. Samples that are not finite count as silence.
  void push(std::span<const float> samples);

  // A detection for the last two seconds, at most once a second and only once two seconds of
  // audio have arrived. `mode` is the receiver's demodulation mode ("usb", "am", "nbfm", ...),
  // `lo_cut`/`hi_cut` its filter edges in Hz (negative below the carrier).
  std::optional<Detection> maybe_run(std::string_view mode, int32_t lo_cut, int32_t hi_cut);

  // Forgets the audio after a retune: the window becomes silent and unfilled, the power history
  // empty. The time of the last analysis stays, so the one-second spacing carries on.
  void reset();

  // The power history, oldest first: (Unix seconds, dB) per 100 ms of input.
  const std::deque<std::pair<double, float>>& power_history() const { return history_; }

 private:
  Classifier(uint32_t rate, std::shared_ptr<const util::Clock> clock);
  std::array<float, 256> latest_spectrum() const;

  uint32_t rate_;
  std::shared_ptr<const util::Clock> clock_;
  std::vector<float> window_;
  std::size_t write_pos_ = 0;
  bool filled_ = false;
  std::deque<std::pair<double, float>> history_;
  // Beside each history entry, the power spectrum of its last 1024 samples (bins 0 ... 255): the
  // slot timing of one weak FT8 signal is lost in the power of the whole band but plain in its
  // own bins.
  std::deque<std::array<float, 256>> spectra_;
  double power_sum_ = 0.0;
  std::size_t power_count_ = 0;
  std::vector<float> blackman_1024_;
  std::vector<float> blackman_8192_;
  util::Clock::Instant last_run_;
};

}  // namespace corvid::classify
