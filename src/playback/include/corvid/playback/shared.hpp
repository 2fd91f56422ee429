#pragma once
// The hand-over point between a receiver connection and a local audio output: tone filters, an
// optional recording tap, and a bounded queue the output drains.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace corvid::playback {

struct Params {
  float volume = 1.0f;
  float bass_db = 0.0f;    // low shelf at 250 Hz; 0 switches the stage off
  float treble_db = 0.0f;  // high shelf at 2500 Hz; 0 switches the stage off
  float peak_hz = 700.0f;
  float peak_q = 5.0f;
  bool mute = false;
  bool peak_on = false;
};

// One second-order section, transposed direct form II, coefficients divided by a0.
struct Biquad {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  float z1 = 0.0f, z2 = 0.0f;

  static Biquad identity() { return {}; }
  static Biquad peak(float rate, float hz, float q);  // fixed +18 dB
  static Biquad low_shelf(float rate, float gain_db);
  static Biquad high_shelf(float rate, float gain_db);

  float process(float x) {
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

class Shared {
 public:
  // Called by the connection thread for every audio block while audio delivery is on.
  void push(uint32_t rate, std::span<const float> samples);
  // Empties the queue (the output side, e.g. when playback restarts).
  void flush();
  Params params() const;

  // The embedding program's side.
  void set_params(const Params& params);  // the next push recomputes the filters
  void set_active(bool on) { active_.store(on); }
  bool active() const { return active_.load(); }
  void set_latency_ms(uint32_t ms) { latency_ms_.store(ms); }
  uint32_t latency_ms() const { return latency_ms_.load(); }
  uint32_t rate() const { return rate_.load(); }
  void start_recording();                // an empty tap
  std::vector<float> stop_recording();   // the tap's contents; recording stops
  // Up to `max` of the oldest queued samples, removed from the queue.
  std::vector<float> take(std::size_t max);
  std::size_t queued() const;

  std::mutex output_mutex;  // guards output_instant; for the output side's own bookkeeping
  std::optional<std::chrono::steady_clock::time_point> output_instant;

 private:
  struct Filters {
    uint32_t rate = 0;  // 0: recompute at the next push
    Biquad peak, low, high;
  };

  mutable std::mutex queue_mutex_;
  std::deque<float> queue_;
  mutable std::mutex params_mutex_;
  Params params_;
  std::mutex filters_mutex_;
  Filters filters_;
  std::mutex tap_mutex_;
  std::optional<std::vector<float>> tap_;
  std::atomic<uint32_t> rate_{0};
  std::atomic<uint32_t> latency_ms_{200};
  std::atomic<bool> active_{false};
};

using SharedHandle = std::shared_ptr<Shared>;

}  // namespace corvid::playback
