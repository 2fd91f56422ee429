#pragma once
// The progress bar of a long file command: one line on stderr, redrawn in place, shown only when
// stderr is a terminal and the decoding has run for a few seconds, so that logs and pipes see
// nothing of it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvid::rxbench {

// "[#####.....] 00:12:00 / 01:00:00  250x": the audio decoded, the length (or "stream" when it is
// not known) and the speed in multiples of real time.
std::string progress_line(uint64_t frames, std::optional<uint64_t> total, uint32_t rate,
                          std::chrono::duration<double> elapsed);

class Progress {
 public:
  Progress(uint32_t rate, std::optional<uint64_t> total_frames);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // After each block: redraws the bar at most a few times a second.
  void update(uint64_t frames);

 private:
  friend void hide_progress();
  void erase();

  uint32_t rate_;
  std::optional<uint64_t> total_;
  bool terminal_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_at_{};
};

// Erases the bar of the running command, if one is drawn, so that the next line printed starts at
// the beginning of its own line; the bar comes back with the next update.
void hide_progress();

}  // namespace corvid::rxbench
