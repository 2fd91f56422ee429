/*
 * Draws a one-line progress bar on stderr and takes it away when other output needs the line. The
 * constructor registers the object in `active`, through which hide_progress() reaches it from code
 * that holds no reference. update() draws, erase() clears, and drawn_ tells whether a bar is on
 * the screen.
 */
#include "progress.hpp"

#include <fmt/core.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace corvid::rxbench {
namespace {

// Decodes that end within this time get no bar at all.
constexpr std::chrono::seconds kQuietStart{2};
constexpr std::chrono::milliseconds kRedrawEvery{250};
constexpr int kBarCells = 20;

Progress* active = nullptr;  // the file commands run one at a time, on the main thread

// Negative times count as zero and fractions are cut: 3725.9 gives 01:02:05.
std::string clock_text(double seconds) {
  const auto s = static_cast<uint64_t>(std::max(seconds, 0.0));
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

std::string progress_line(uint64_t frames, std::optional<uint64_t> total, uint32_t rate,
                          std::chrono::duration<double> elapsed) {
  // A rate of 0 is taken as 1 to avoid dividing by zero.
  const double r = rate > 0 ? static_cast<double>(rate) : 1.0;
  const double done_s = static_cast<double>(frames) / r;
  const double speed = elapsed.count() > 0 ? done_s / elapsed.count() : 0.0;
  if (!total) return fmt::format("{} of a stream  {:.0f}x", clock_text(done_s), speed);
  // The cap at 1 keeps `full` within kBarCells when more frames arrive than announced; otherwise
  // the count of dots would go negative and wrap in the cast to size_t. A total of 0 shows a full
  // bar.
  const double share = *total > 0 ? std::min(static_cast<double>(frames) / static_cast<double>(*total), 1.0) : 1.0;
  // Truncated, so 99% fills 19 of 20 cells and the bar is full only at the end.
  const int full = static_cast<int>(share * kBarCells);
  return fmt::format("[{}{}] {} / {}  {:.0f}x", std::string(static_cast<std::size_t>(full), '#'),
                     std::string(static_cast<std::size_t>(kBarCells - full), '.'), clock_text(done_s),
                     clock_text(static_cast<double>(*total) / r), speed);
}

Progress::Progress(uint32_t rate, std::optional<uint64_t> total_frames)
    : rate_(rate), total_(total_frames), terminal_(::isatty(STDERR_FILENO) == 1),
      started_(std::chrono::steady_clock::now()) {
  active = this;
}

Progress::~Progress() {
  erase();
  // A newer Progress may have registered itself since; its entry must stay.
  if (active == this) active = nullptr;
}

void Progress::update(uint64_t frames) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - started_ < kQuietStart || (drawn_ && now - drawn_at_ < kRedrawEvery)) return;
  // stdout may share the terminal: what it holds goes out before the bar covers its line.
  std::fflush(stdout);
  // The carriage return goes back to the line's start, and the escape sequence clears what a
  // longer earlier bar left on the right.
  fmt::print(stderr, "\r{}\x1b[K", progress_line(frames, total_, rate_, now - started_));
  std::fflush(stderr);
  drawn_ = true;
  drawn_at_ = now;
}

void Progress::erase() {
  if (!drawn_) return;
  fmt::print(stderr, "\r\x1b[K");
  std::fflush(stderr);
  drawn_ = false;
}

void hide_progress() {
  if (active != nullptr) active->erase();
}

}  // namespace corvid::rxbench
