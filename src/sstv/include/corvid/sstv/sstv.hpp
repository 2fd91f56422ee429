#pragma once
// Slow-scan television receiver: follows the audio's instantaneous frequency, waits for the
// 1900 Hz leader and the VIS code that names the mode, then decodes the picture line by line,
// re-locking on every line's sync pulse; a new transmission's header ends the picture being
// received and starts the next. Nine modes: Martin 1/2, Scottie 1/2/DX, Robot 36 and
// PD 90/120/180. How the audio is cut into blocks does not change the result.
#include "corvid/dsp/rate_range.hpp"
#include "corvid/dsp/working_rate.hpp"
#include "corvid/sstv/event.hpp"
#include "corvid/sstv/hilbert.hpp"
#include "corvid/sstv/vis_listener.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::sstv {

enum class Family : uint8_t { Martin, Scottie, Robot36, Pd };

struct ModeSpec {
  std::string_view name;
  uint8_t vis;
  uint32_t width;
  uint32_t height;
  double line_ms;  // one sync line
  Family family;
  double scan_ms;  // one colour component (luminance for Robot 36)
};

// The modes the receiver knows, by index.
std::span<const ModeSpec> modes();

// Red, green and blue rows of equal length n as 3n bytes, red, green, blue per pixel.
std::vector<uint8_t> interleave(std::span<const uint8_t> red, std::span<const uint8_t> green,
                                std::span<const uint8_t> blue);

// Luminance row (n bytes) and colour-difference rows R-Y (m bytes) and B-Y (m' bytes, m, m' >= 1)
// to 3n RGB bytes; pixel x uses colour-difference index floor(x m / n).
std::vector<uint8_t> yuv_row(std::span<const uint8_t> y, std::span<const uint8_t> r_y,
                             std::span<const uint8_t> b_y);

class Sstv {
 public:
  // The tones reach 2300 Hz.
  static constexpr dsp::RateRange kSampleRates{6000, dsp::kHighestAudioRate};

  // A decoder for audio at `rate`, or why there can be none (a rate outside kSampleRates).
  static std::expected<Sstv, std::string> create(uint32_t rate);

  // At a rate outside kSampleRates the decoder takes every sample and decodes nothing.
  explicit Sstv(uint32_t rate);

  // Events in the order they happened, possibly none.
  std::vector<SstvEvent> push(std::span<const float> samples);

 private:
  void step(float x, std::vector<SstvEvent>& out);
  void detect_vis(uint64_t i, std::vector<SstvEvent>& out);
  static std::optional<uint8_t> mode_of(unsigned vis);
  void start_heard(const HeardVis& heard, std::vector<SstvEvent>& out);
  void start_picture(uint8_t mode, double vis_start, std::vector<SstvEvent>& out);
  void receive(uint64_t i, std::vector<SstvEvent>& out);
  std::optional<int64_t> find_sync(double expected, int64_t length) const;
  std::optional<int64_t> settle_scottie_start(double expected, int64_t length);
  std::vector<uint8_t> component(double start, double duration, uint32_t width) const;
  void emit_row(uint32_t y, std::vector<uint8_t> rgb, std::vector<SstvEvent>& out);
  void finish(std::vector<SstvEvent>& out);

  bool held(int64_t index) const;
  float at(int64_t index) const;
  std::optional<double> average(int64_t from, int64_t to) const;
  double tone_share(int64_t from, int64_t to) const;

  bool vis_armed_ = false;
  uint64_t vis_start_ = 0;
  Hilbert hilbert_;
  SampleWindow<Hilbert::kTaps> audio_;
  std::deque<float> track_;
  std::vector<std::vector<uint8_t>> pending_robot_;
  bool receiving_ = false;
  uint8_t mode_ = 0;
  uint32_t sync_misses_ = 0;
  uint32_t quiet_lines_ = 0;  // consecutive lines without SSTV tones
  bool locked_ = false;       // a line's sync was found since the picture started
  // Scottie before its first sync is found: lines placed after the extra starting sync, and by
  // how many Hz the sync tone has been lower where they are placed than at the other place.
  bool start_sync_delayed_ = false;
  double start_evidence_ = 0.0;
  uint32_t line_ = 0;
  double line_start_ = 0.0;
  uint32_t rows_ = 0;
  dsp::WorkingRate front_end_;  // to dsp::picture_working_rate
  std::vector<float> reduced_;
  double fs_;  // the working rate
  bool usable_rate_;
  std::size_t track_keep_;  // entries: the newest three seconds
  uint64_t track_offset_ = 0;
  uint64_t produced_ = 0;
  uint64_t leader_count_ = 0;
  float previous_phase_ = 0.0f;
  // Hears the VIS code by tone energy when noise keeps the frequency track out of the leader band.
  VisListener listener_;
};

}  // namespace corvid::sstv
