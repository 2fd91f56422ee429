#include "corvid/sstv/sstv.hpp"

#include "corvid/util/log.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace corvid::sstv {
namespace {

// Audio faster than the front end's filters were made for is brought to the picture working rate
// with every tone, 1100 Hz (VIS) to 2300 Hz (white), flat.
constexpr double kPassbandHz = 2500.0;

constexpr std::array<ModeSpec, 9> kModes{{
    {"Martin 1", 44, 320, 256, 446.446, Family::Martin, 146.432},
    {"Martin 2", 40, 320, 256, 226.798, Family::Martin, 73.216},
    {"Scottie 1", 60, 320, 256, 428.22, Family::Scottie, 138.24},
    {"Scottie 2", 56, 320, 256, 277.692, Family::Scottie, 88.064},
    {"Scottie DX", 76, 320, 256, 1050.3, Family::Scottie, 345.6},
    {"Robot 36", 8, 320, 240, 150.0, Family::Robot36, 88.0},
    {"PD 90", 99, 320, 256, 703.04, Family::Pd, 170.24},
    {"PD 120", 95, 640, 496, 508.48, Family::Pd, 121.6},
    {"PD 180", 96, 640, 496, 754.24, Family::Pd, 183.04},
}};

constexpr double kSyncThresholdHz = 1350.0;
// A line carries SSTV tones when at least this share of its frequency track lies in the band the
// modes use, 1100 Hz (VIS, sync 1200) to 2300 Hz (white). The track of noise alone wanders over
// the whole passband and leaves far less there.
constexpr double kToneBandLowHz = 1100.0;
constexpr double kToneBandHighHz = 2300.0;
constexpr double kToneShare = 0.6;
// The picture ends when this many lines in a row carry no tones: the signal is gone.
constexpr uint32_t kQuietLinesToEnd = 2;
// The line start sits this many track samples before the detected falling edge of the sync: the
// filter and the smoothing delay the edge by about that much.
constexpr int64_t kEdgeDelay = 17;
// Track entry k is the frequency at audio sample k + 15 (the filter's centre tap), and the
// smoothing adds about two samples before a step shows: the frequency track marks a tone change
// at audio sample n near track index n - 13.
constexpr int64_t kTrackLag = 13;

double sync_ms(Family f) {
  switch (f) {
    case Family::Martin: return 4.862;
    case Family::Scottie: return 9.0;
    case Family::Robot36: return 9.0;
    case Family::Pd: return 20.0;
  }
  return 0.0;
}

// Where the sync pulse lies after the line start: Scottie puts it between blue and red.
double sync_offset_ms(const ModeSpec& m) {
  return m.family == Family::Scottie ? 1.5 + m.scan_ms + 1.5 + m.scan_ms : 0.0;
}

uint8_t to_byte(float v) {
  const float c = std::clamp(v, 0.0f, 255.0f);
  return static_cast<uint8_t>(c);
}

}  // namespace

std::span<const ModeSpec> modes() { return kModes; }

std::vector<uint8_t> interleave(std::span<const uint8_t> red, std::span<const uint8_t> green,
                                std::span<const uint8_t> blue) {
  const auto n = std::min({red.size(), green.size(), blue.size()});
  std::vector<uint8_t> out;
  out.reserve(3 * n);
  for (std::size_t x = 0; x < n; ++x) {
    out.push_back(red[x]);
    out.push_back(green[x]);
    out.push_back(blue[x]);
  }
  return out;
}

std::vector<uint8_t> yuv_row(std::span<const uint8_t> y, std::span<const uint8_t> r_y,
                             std::span<const uint8_t> b_y) {
  const auto n = y.size();
  const auto m = r_y.size();
  std::vector<uint8_t> out;
  out.reserve(3 * n);
  if (m == 0 || b_y.empty()) {
    // No colour at all: grey.
    for (uint8_t v : y) out.insert(out.end(), {v, v, v});
    return out;
  }
  for (std::size_t x = 0; x < n; ++x) {
    const std::size_t k = x * m / n;
    const float lum = y[x];
    const float v = static_cast<float>(r_y[std::min(k, m - 1)]) - 128.0f;
    const float u = static_cast<float>(b_y[std::min(k, b_y.size() - 1)]) - 128.0f;
    out.push_back(to_byte(lum + 1.402f * v));
    out.push_back(to_byte(lum - 0.344f * u - 0.714f * v));
    out.push_back(to_byte(lum + 1.772f * u));
  }
  return out;
}

std::expected<Sstv, std::string> Sstv::create(uint32_t rate) {
  if (auto usable = kSampleRates.check(rate, "SSTV decoding"); !usable) return std::unexpected(usable.error());
  return Sstv(rate);
}

Sstv::Sstv(uint32_t rate)
    : front_end_(rate, dsp::picture_working_rate(rate), kPassbandHz),
      fs_(static_cast<double>(dsp::picture_working_rate(rate))),
      usable_rate_(kSampleRates.contains(rate)),
      track_keep_(static_cast<std::size_t>(3.0 * fs_)),
      listener_(usable_rate_ ? fs_ : static_cast<double>(kSampleRates.lowest)) {}

std::vector<SstvEvent> Sstv::push(std::span<const float> samples) {
  std::vector<SstvEvent> out;
  if (!usable_rate_) return out;
  for (float x : front_end_.reduce(samples, reduced_)) step(x, out);
  return out;
}

void Sstv::step(float x, std::vector<SstvEvent>& out) {
  audio_.push(x);
  const auto heard = listener_.push(x);
  if (audio_.filled() < Hilbert::kTaps) return;
  const float* h = audio_.data();
  const float q = hilbert_.quadrature(h);
  const float phase = std::atan2(q, h[Hilbert::kCentre]);
  const float delta = wrap_phase_step(phase, previous_phase_);
  previous_phase_ = phase;
  float f = static_cast<float>(delta * fs_ / (2.0 * std::numbers::pi));
  if (track_.size() > 3) {
    const auto n = track_.size();
    f = (f + track_[n - 1] + track_[n - 2] + track_[n - 3] + track_[n - 4]) / 5.0f;
  }
  track_.push_back(f);
  const uint64_t i = produced_++;
  // Trimmed sample by sample, so that what the track still holds never depends on how the audio
  // was cut into blocks.
  if (track_.size() > track_keep_) {
    track_.pop_front();
    ++track_offset_;
  }
  if (receiving_) {
    // A new transmission cutting in (or following without a pause): the picture being received
    // ends as it stands. Only the tone listener hears codes here, and only after the whole
    // header, which picture content never sends.
    if (heard && heard->whole_header && mode_of(heard->code)) {
      util::logger(util::kLogSstv)->info("sstv: end after {} lines (new VIS)", rows_);
      finish(out);
      start_heard(*heard, out);
      return;
    }
    receive(i, out);
    return;
  }
  detect_vis(i, out);
  // The listener hands out a code later than the frequency track would have decided on it, so a
  // signal the track reads is always started by the track, exactly as without the listener.
  if (!receiving_ && heard) start_heard(*heard, out);
}

std::optional<uint8_t> Sstv::mode_of(unsigned vis) {
  const auto it = std::find_if(kModes.begin(), kModes.end(), [&](const ModeSpec& m) { return m.vis == vis; });
  if (it == kModes.end()) return std::nullopt;
  return static_cast<uint8_t>(it - kModes.begin());
}

void Sstv::start_heard(const HeardVis& heard, std::vector<SstvEvent>& out) {
  const auto mode = mode_of(heard.code);
  if (!mode) return;
  vis_armed_ = false;
  leader_count_ = 0;
  const ModeSpec& m = kModes[*mode];
  util::logger(util::kLogSstv)->info("sstv: {} ({}x{})", m.name, m.width, m.height);
  start_picture(*mode, static_cast<double>(heard.start_bit) - static_cast<double>(kTrackLag), out);
}

bool Sstv::held(int64_t index) const {
  return index >= static_cast<int64_t>(track_offset_) && index < static_cast<int64_t>(produced_);
}

float Sstv::at(int64_t index) const { return track_[static_cast<std::size_t>(index - track_offset_)]; }

std::optional<double> Sstv::average(int64_t from, int64_t to) const {
  const int64_t lo = std::max(from, static_cast<int64_t>(track_offset_));
  const int64_t hi = std::min(to, static_cast<int64_t>(produced_));
  if (lo >= hi) return std::nullopt;
  double sum = 0.0;
  for (int64_t k = lo; k < hi; ++k) sum += at(k);
  return sum / static_cast<double>(hi - lo);
}

double Sstv::tone_share(int64_t from, int64_t to) const {
  const int64_t lo = std::max(from, static_cast<int64_t>(track_offset_));
  const int64_t hi = std::min(to, static_cast<int64_t>(produced_));
  if (lo >= hi) return 0.0;
  int64_t in_band = 0;
  for (int64_t k = lo; k < hi; ++k) {
    const float f = at(k);
    in_band += f >= kToneBandLowHz && f <= kToneBandHighHz;
  }
  return static_cast<double>(in_band) / static_cast<double>(hi - lo);
}

void Sstv::detect_vis(uint64_t i, std::vector<SstvEvent>& out) {
  const float newest = track_.back();
  if (newest >= 1850.0f && newest <= 1950.0f) {
    ++leader_count_;
  } else {
    if (static_cast<double>(leader_count_) >= fs_ * 200.0 / 1000.0) {
      vis_armed_ = true;
      vis_start_ = i;
    }
    leader_count_ = 0;
  }
  if (!vis_armed_ || static_cast<double>(i - vis_start_) < fs_ * 310.0 / 1000.0) return;
  vis_armed_ = false;

  const double s = static_cast<double>(vis_start_);
  const double b = fs_ * 30.0 / 1000.0;
  auto window = [&](double from, double to) {
    return average(std::max<int64_t>(static_cast<int64_t>(std::floor(from)), 0),
                   std::max<int64_t>(static_cast<int64_t>(std::ceil(to)), 0));
  };
  const auto start_bit = window(s + 0.2 * b, s + 0.8 * b);
  if (!start_bit || *start_bit < 1150.0 || *start_bit > 1250.0) return;
  unsigned code = 0;
  unsigned ones = 0;
  for (int k = 1; k <= 8; ++k) {
    const auto f = window(s + k * b + 0.25 * b, s + k * b + 0.75 * b);
    const bool one = !f || *f < 1200.0;
    if (one) {
      ++ones;
      if (k <= 7) code |= 1u << (k - 1);
    }
  }
  auto log = util::logger(util::kLogSstv);
  if (ones % 2 == 1) {
    log->debug("sstv: VIS parity error (code {})", code);
    return;
  }
  const auto it = std::find_if(kModes.begin(), kModes.end(), [&](const ModeSpec& m) { return m.vis == code; });
  if (it == kModes.end()) {
    log->info("sstv: unsupported VIS {}", code);
    return;
  }
  log->info("sstv: {} ({}x{})", it->name, it->width, it->height);
  start_picture(static_cast<uint8_t>(it - kModes.begin()), s, out);
}

void Sstv::start_picture(uint8_t mode, double vis_start, std::vector<SstvEvent>& out) {
  const ModeSpec& m = kModes[mode];
  out.push_back({SstvEvent::Start{std::string(m.name), m.width, m.height}});
  listener_.forget();
  pending_robot_.clear();
  receiving_ = true;
  mode_ = mode;
  sync_misses_ = 0;
  quiet_lines_ = 0;
  locked_ = false;
  start_sync_delayed_ = false;
  start_evidence_ = 0.0;
  line_ = 0;
  rows_ = 0;
  line_start_ = vis_start + 10.0 * fs_ * 30.0 / 1000.0;
}

// The falling edge of a sync pulse near `expected`: the first run below the threshold that starts
// within 3 ms of it and lasts `length` samples.
std::optional<int64_t> Sstv::find_sync(double expected, int64_t length) const {
  const double slack = fs_ * 3.0 / 1000.0;
  const auto first = static_cast<int64_t>(std::max(expected - slack, 1.0));
  const auto last_edge = static_cast<int64_t>(std::floor(expected + slack));
  std::optional<int64_t> edge;
  int64_t run = 0;
  for (int64_t p = first; p <= last_edge + length; ++p) {
    if (!held(p) || !held(p - 1)) break;
    const bool low = at(p) < kSyncThresholdHz;
    if (edge) {
      if (low) {
        ++run;
      } else {
        edge.reset();
      }
    } else if (low && at(p - 1) >= kSyncThresholdHz && p <= last_edge) {
      edge = p;
      run = 1;
    }
    if (edge && run >= length) return edge;
  }
  return std::nullopt;
}

// Scottie transmitters mostly send one extra 9 ms sync right after the VIS code, which delays the
// whole picture by that much, and some leave it out. Until a line's sync has been found, each line
// looks for it at the other place too; lines are placed where the sync, the lowest tone of a line,
// has held the lower frequency over the lines so far, which tells the two apart long after noise
// has hidden every sync edge.
std::optional<int64_t> Sstv::settle_scottie_start(double expected, int64_t length) {
  const double ms = fs_ / 1000.0;
  const double sync = sync_ms(Family::Scottie) * ms;
  const double shift = start_sync_delayed_ ? -sync : sync;
  if (auto edge = find_sync(expected + shift, length)) return edge;
  // The sync tone as the track shows it: from the edge's delay on, most of the pulse.
  auto level = [&](double at) {
    const double from = at + static_cast<double>(kEdgeDelay);
    return average(static_cast<int64_t>(std::floor(from)), static_cast<int64_t>(std::ceil(from + 0.8 * sync)));
  };
  const auto here = level(expected);
  const auto there = level(expected + shift);
  if (here && there) start_evidence_ += *there - *here;
  if (start_evidence_ < 0.0) {
    line_start_ += shift;
    start_sync_delayed_ = !start_sync_delayed_;
    start_evidence_ = -start_evidence_;
  }
  return std::nullopt;
}

std::vector<uint8_t> Sstv::component(double start, double duration, uint32_t width) const {
  std::vector<uint8_t> row(width);
  for (uint32_t j = 0; j < width; ++j) {
    const auto from = std::max<int64_t>(static_cast<int64_t>(std::floor(start + duration * j / width)), 0);
    const auto to = std::max<int64_t>(static_cast<int64_t>(std::ceil(start + duration * (j + 1) / width)), 0);
    const auto f = average(from, to);
    if (!f) {
      row[j] = 0;
      continue;
    }
    const double v = std::clamp((*f - 1500.0) / 800.0, 0.0, 1.0);
    row[j] = static_cast<uint8_t>(v * 255.0);
  }
  return row;
}

void Sstv::emit_row(uint32_t y, std::vector<uint8_t> rgb, std::vector<SstvEvent>& out) {
  const ModeSpec& m = kModes[mode_];
  if (y >= m.height) return;
  out.push_back({SstvEvent::Line{std::move(rgb), std::string(m.name), m.width, m.height, y}});
  rows_ = std::max(rows_, y + 1);
}

void Sstv::finish(std::vector<SstvEvent>& out) {
  out.push_back({SstvEvent::Done{std::string(kModes[mode_].name), rows_}});
  receiving_ = false;
  pending_robot_.clear();
}

void Sstv::receive(uint64_t i, std::vector<SstvEvent>& out) {
  const ModeSpec& m = kModes[mode_];
  const double ms = fs_ / 1000.0;
  const double period = m.line_ms * ms;
  if (static_cast<double>(i) < line_start_ + period + 12.0 * ms) return;

  const double expected = line_start_ + sync_offset_ms(m) * ms;
  const auto length = static_cast<int64_t>(std::floor(ms * sync_ms(m.family) * 0.6));
  // The first sync of Martin, Robot 36 and PD follows the VIS stop bit on the same 1200 Hz: it has
  // no falling edge of its own, and an edge found there is noise breaking the tone. The code's
  // timing places that line.
  std::optional<int64_t> edge;
  if (line_ > 0 || m.family == Family::Scottie) edge = find_sync(expected, length);
  if (!edge && !locked_ && m.family == Family::Scottie) edge = settle_scottie_start(expected, length);
  auto log = util::logger(util::kLogSstv);
  if (edge) {
    sync_misses_ = 0;
    locked_ = true;
    line_start_ = line_start_ + static_cast<double>(*edge - kEdgeDelay) - expected;
  } else {
    // Without a sync the line runs on at the period from the last one found; the picture goes on
    // while its tones are there, however many syncs noise has hidden.
    ++sync_misses_;
  }
  const double share = tone_share(static_cast<int64_t>(std::floor(line_start_)),
                                  static_cast<int64_t>(std::ceil(line_start_ + period)));
  quiet_lines_ = share < kToneShare ? quiet_lines_ + 1 : 0;
  if (quiet_lines_ >= kQuietLinesToEnd) {
    log->info("sstv: end after {} lines (signal gone)", rows_);
    finish(out);
    return;
  }

  const double t = line_start_;
  const double scan = m.scan_ms * ms;
  switch (m.family) {
    case Family::Martin:
    case Family::Scottie: {
      // Green, blue, red: Martin separates them by porches, Scottie puts its sync before red.
      const bool martin = m.family == Family::Martin;
      const double g0 = t + (martin ? 4.862 + 0.572 : 1.5) * ms;
      const double b0 = g0 + scan + (martin ? 0.572 : 1.5) * ms;
      const double r0 = b0 + scan + (martin ? 0.572 : 9.0 + 1.5) * ms;
      auto green = component(g0, scan, m.width);
      auto blue = component(b0, scan, m.width);
      auto red = component(r0, scan, m.width);
      emit_row(line_, interleave(red, green, blue), out);
      break;
    }
    case Family::Robot36: {
      const double y0 = t + 12.0 * ms;
      const double c0 = y0 + 88.0 * ms + 6.0 * ms;
      auto lum = component(y0, 88.0 * ms, m.width);
      auto chroma = component(c0, 44.0 * ms, m.width / 2);
      if (line_ % 2 == 0) {
        pending_robot_.clear();
        pending_robot_.push_back(std::move(lum));
        pending_robot_.push_back(std::move(chroma));
      } else if (pending_robot_.size() == 2) {
        auto first = yuv_row(pending_robot_[0], pending_robot_[1], chroma);
        auto second = yuv_row(lum, pending_robot_[1], chroma);
        pending_robot_.clear();
        emit_row(line_ - 1, std::move(first), out);
        emit_row(line_, std::move(second), out);
      } else {
        auto both = yuv_row(lum, chroma, chroma);
        emit_row(line_ - 1, both, out);
        emit_row(line_, std::move(both), out);
      }
      break;
    }
    case Family::Pd: {
      const double c0 = t + 22.08 * ms;
      auto even = component(c0, scan, m.width);
      auto r_y = component(c0 + scan, scan, m.width);
      auto b_y = component(c0 + 2.0 * scan, scan, m.width);
      auto odd = component(c0 + 3.0 * scan, scan, m.width);
      emit_row(2 * line_, yuv_row(even, r_y, b_y), out);
      emit_row(2 * line_ + 1, yuv_row(odd, r_y, b_y), out);
      break;
    }
  }

  const uint32_t lines = m.family == Family::Pd ? m.height / 2 : m.height;
  if (line_ + 1 < lines) {
    ++line_;
    line_start_ += period;
  } else {
    log->info("sstv: picture complete ({} lines)", rows_);
    finish(out);
  }
}

}  // namespace corvid::sstv
