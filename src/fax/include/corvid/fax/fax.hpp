#pragma once
// HF weather-fax (radiofax) receiver: grey levels frequency-modulated between 1500 Hz (black) and
// 2300 Hz (white), 1810 pixels per line at 120, 60, 90 or 180 lines per minute. It hears the
// 300 Hz start and 450 Hz stop tones, locks onto line rate and phase (phasing pulses, a
// pixel-position histogram, line-to-line autocorrelation, or a time-out), keeps the line period
// trimmed to the transmitter's clock and hands out grey rows as "FAX" picture events.
//
// Environment: FAX_DEBUG (any value) writes diagnostic lines to stderr; FAX_NOREFINE stops the
// line-period trimming. Both are looked at on every use.
#include "corvid/dsp/rate_range.hpp"
#include "corvid/dsp/working_rate.hpp"
#include "corvid/sstv/event.hpp"
#include "corvid/sstv/hilbert.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::fax {

using sstv::SstvEvent;

inline constexpr uint32_t kWidth = 1810;
inline constexpr uint32_t kMaxRows = 1800;
inline constexpr std::string_view kMode = "FAX";
// Line-rate candidates (lines per minute), in the order they are tried.
inline constexpr std::array<double, 4> kRates{120.0, 60.0, 90.0, 180.0};

enum class State : uint8_t { Idle, Phasing, Receiving };
std::string_view state_name(State s);

// 1.0 wherever a level below 0.5 (ink) lies within 7 entries, 0.0 elsewhere.
std::vector<float> ink(const std::deque<float>& levels);
std::vector<float> ink(std::span<const float> levels);

// Pearson correlation of the newest `window` values with those `lag` entries earlier; nothing when
// there is too little history, the lag is 0, or either stretch is almost empty (mean below 0.005)
// or mostly ink (above 0.6).
std::optional<double> corr_at(std::span<const float> ink, std::size_t window, std::size_t lag);

struct FinePeriod {
  double corr = 0.0;
  double period = 0.0;  // samples, with a parabolic sub-sample correction
};
// The lag within +-1.5 % of `period` where the ink repeats best.
std::optional<FinePeriod> fine_period(double period, std::span<const float> ink, std::size_t window);

class Fax {
 public:
  // The band-pass filter reaches 2700 Hz.
  static constexpr dsp::RateRange kSampleRates{6000, dsp::kHighestAudioRate};

  // A decoder for audio at `rate`, or why there can be none (a rate outside kSampleRates).
  static std::expected<Fax, std::string> create(uint32_t rate);

  // At a rate outside kSampleRates the decoder takes every sample and decodes nothing.
  explicit Fax(uint32_t rate);

  std::vector<SstvEvent> push(std::span<const float> samples);

  State state() const { return state_; }
  // In samples as the decoder works on them: the input's up to 48 kHz, 24 kHz ones above.
  double line_period() const { return line_period_; }

 private:
  void step(float x, std::vector<SstvEvent>& out);
  void keep_level(float level);
  void window_end(std::vector<SstvEvent>& out);
  bool pulse_step();
  std::optional<std::pair<double, double>> histogram_lock();
  std::optional<double> autocorrelation_lock();
  void lock(double period, double start, std::vector<SstvEvent>& out);
  void enter_phasing();
  void receive(std::vector<SstvEvent>& out);
  void after_row(std::vector<SstvEvent>& out);
  void end_picture(uint32_t rows, std::vector<SstvEvent>& out);
  void end_trimmed(std::vector<SstvEvent>& out);
  void reset_after_ending();
  std::vector<float> history_ink() const { return ink(levels_); }

  std::array<float, 63> bandpass_{};
  sstv::SampleWindow<63> audio_;
  sstv::Hilbert hilbert_;
  sstv::SampleWindow<sstv::Hilbert::kTaps> filtered_;
  std::deque<float> levels_;
  std::array<float, kWidth> sum_{};
  std::array<uint32_t, kWidth> count_{};
  std::vector<uint64_t> pulses_;
  dsp::WorkingRate front_end_;  // to dsp::picture_working_rate
  std::vector<float> reduced_;
  double fs_;  // the working rate
  bool usable_rate_;
  // Black and white levels among the pulse window: the newest ⌊0.05·fs⌋ levels but the last two.
  std::size_t pulse_window_;
  std::size_t pulse_black_ = 0, pulse_white_ = 0;
  uint64_t n_ = 0;
  uint64_t last_mean_crossing_ = 0;
  double line_period_;
  double line_start_ = 0.0;
  uint32_t rows_ = 0;
  uint64_t phasing_start_ = 0;
  uint64_t last_signal_ = 0;
  std::array<uint32_t, 4> autocorr_hits_{};
  uint64_t white_run_start_ = 0;
  uint32_t blank_run_ = 0;
  uint32_t rows_kept_ = 0;
  uint64_t last_refine_ = 0;
  std::array<int, 4> last_edge_bin_{-100, -100, -100, -100};
  std::array<uint32_t, 4> phasing_hits_{};
  float previous_phase_ = 0.0f;
  float s_ = 1.0f;
  // Window counters.
  uint32_t mid_crossings_ = 0, mean_crossings_ = 0, start_halves_ = 0, stop_halves_ = 0;
  uint32_t black_ = 0, white_ = 0, window_samples_ = 0;
  // Window results.
  float mid_rate_ = 0.0f, mean_rate_ = 0.0f, start_like_ = 0.0f, stop_like_ = 0.0f;
  float black_frac_ = 0.0f, white_frac_ = 0.0f, swing_ = 0.0f;
  float slow_mean_ = 1.0f, window_min_ = 1.0f, window_max_ = 0.0f;
  uint32_t start_history_ = 0, stop_history_ = 0;
  uint32_t incoherent_ = 0;
  State state_ = State::Idle;
};

}  // namespace corvid::fax
