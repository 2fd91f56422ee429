/*
 * Turns weather-fax audio into picture rows. push() brings samples to the working rate, and step()
 * makes a grey level of each one's frequency, counts it into a 0.1 s tone window and adds it to a
 * 2.2 s level history. While idle or phasing, three methods search for the line period and start;
 * once locked, receive() averages levels into columns and emits one row per period, and
 * after_row() follows the period and ends a picture that falls apart. Times such as n_ and
 * line_start_ count working-rate samples.
 */
#include "corvid/fax/fax.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace corvid::fax {
namespace {

// Audio faster than the front end's filters were made for is brought to the picture working rate
// with the band-pass filter's band, 1100 ... 2700 Hz, flat.
constexpr double kPassbandHz = 2700.0;

// Levels run from 0 (1500 Hz) to 1 (2300 Hz). Those from 0.3 to 0.7 count as neither colour, so a
// level passing through an edge adds to neither total.
constexpr float kBlack = 0.3f;
constexpr float kWhite = 0.7f;

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Pearson correlation of two equally long stretches; 0 when either is constant.
double pearson(std::span<const float> a, std::span<const float> b, double mean_a, double mean_b) {
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double da = a[k] - mean_a;
    const double db = b[k] - mean_b;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  if (saa <= 0.0 || sbb <= 0.0) return 0.0;
  return sab / std::sqrt(saa * sbb);
}

double mean_of(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += x;
  return v.empty() ? 0.0 : s / double(v.size());
}

std::vector<float> copy_levels(const std::deque<float>& d, std::size_t from, std::size_t count) {
  return std::vector<float>(d.begin() + static_cast<std::ptrdiff_t>(from),
                            d.begin() + static_cast<std::ptrdiff_t>(from + count));
}

}  // namespace

std::string_view state_name(State s) {
  switch (s) {
    case State::Idle: return "Idle";
    case State::Phasing: return "Phasing";
    case State::Receiving: return "Receiving";
  }
  return "Idle";
}

// Marks the entries within 7 of a black one: a single black entry at index 10 marks 3 to 17. The
// widening lets lines still correlate when a thin stroke moves by a few samples.
std::vector<float> ink(std::span<const float> levels) {
  const std::size_t n = levels.size();
  std::vector<float> out(n, 0.0f);
  // Distance to the nearest black entry on either side, in one pass each way.
  constexpr std::ptrdiff_t reach = 7;
  std::ptrdiff_t last = -1000;
  for (std::size_t k = 0; k < n; ++k) {
    if (levels[k] < 0.5f) last = static_cast<std::ptrdiff_t>(k);
    if (static_cast<std::ptrdiff_t>(k) - last <= reach) out[k] = 1.0f;
  }
  std::ptrdiff_t next = static_cast<std::ptrdiff_t>(n) + 1000;
  for (std::size_t k = n; k-- > 0;) {
    if (levels[k] < 0.5f) next = static_cast<std::ptrdiff_t>(k);
    if (next - static_cast<std::ptrdiff_t>(k) <= reach) out[k] = 1.0f;
  }
  return out;
}

std::vector<float> ink(const std::deque<float>& levels) {
  const std::vector<float> flat(levels.begin(), levels.end());
  return ink(std::span<const float>(flat));
}

std::optional<double> corr_at(std::span<const float> ink, std::size_t window, std::size_t lag) {
  if (lag == 0 || ink.size() < window + lag) return std::nullopt;
  const auto a = ink.subspan(ink.size() - window, window);
  const auto b = ink.subspan(ink.size() - window - lag, window);
  const double ma = mean_of(a);
  const double mb = mean_of(b);
  // Nearly blank or mostly inked stretches would rest the correlation on few entries, so they give
  // no result instead of a low one.
  if (ma < 0.005 || ma > 0.6 || mb < 0.005 || mb > 0.6) return std::nullopt;
  return pearson(a, b, ma, mb);
}

// Tries the whole lags within 1.5 % of the period, about 5910 to 6090 for 6000. Each lag costs a
// pass over the window, so callers run this seldom.
std::optional<FinePeriod> fine_period(double period, std::span<const float> ink, std::size_t window) {
  const auto lo = static_cast<std::size_t>(std::floor(0.985 * period));
  const auto hi = static_cast<std::size_t>(std::floor(1.015 * period));
  if (hi < lo) return std::nullopt;
  std::vector<std::optional<double>> corr(hi - lo + 1);
  std::optional<std::size_t> best;
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    corr[lag - lo] = corr_at(ink, window, lag);
    if (corr[lag - lo] && (!best || *corr[lag - lo] > *corr[*best - lo])) best = lag;
  }
  if (!best) return std::nullopt;
  const double y0 = *corr[*best - lo];
  if (*best == lo || *best == hi) return FinePeriod{y0, double(*best)};
  const auto& ym = corr[*best - lo - 1];
  const auto& yp = corr[*best - lo + 1];
  if (!ym || !yp) return FinePeriod{y0, double(*best)};
  // Vertex of the parabola through the three points: 0.7, 0.9, 0.8 give d = -0.3 and an offset of
  // 0.17 lags. A d near zero is a flat top, where the division would blow up.
  const double d = *ym - 2.0 * y0 + *yp;
  double offset = std::abs(d) > 1e-6 ? 0.5 * (*ym - *yp) / d : 0.0;
  offset = std::clamp(offset, -1.0, 1.0);
  return FinePeriod{y0, double(*best) + offset};
}

// Reports an unsupported rate as an error. The constructor accepts such a rate, but its object
// then returns no events from push().
std::expected<Fax, std::string> Fax::create(uint32_t rate) {
  if (auto usable = kSampleRates.check(rate, "Weather-fax decoding"); !usable) return std::unexpected(usable.error());
  return Fax(rate);
}

// fs_ is the working rate, not the input's: 96000 Hz audio runs at 24000. The members computed
// from fs_ must be declared after it. line_period_ starts at half a second, 120 lines a minute.
Fax::Fax(uint32_t rate)
    : front_end_(rate, dsp::picture_working_rate(rate), kPassbandHz),
      fs_(static_cast<double>(dsp::picture_working_rate(rate))),
      usable_rate_(kSampleRates.contains(rate)),
      pulse_window_(static_cast<std::size_t>(std::floor(0.05 * fs_))),
      line_period_(0.5 * fs_) {
  // Difference of two low-passes, at 2700 and 1100 Hz, under a Hamming window. At d = 0 the
  // quotient would be 0 / 0, so its limit is used: 0.267 at 12 kHz.
  for (int n = 0; n < 63; ++n) {
    const int d = n - 31;
    const double w = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / 62.0);
    double tap;
    if (d == 0) {
      tap = w * 2.0 * (2700.0 - 1100.0) / fs_;
    } else {
      tap = w * (std::sin(2.0 * std::numbers::pi * 2700.0 * d / fs_) -
                 std::sin(2.0 * std::numbers::pi * 1100.0 * d / fs_)) /
            (std::numbers::pi * d);
    }
    bandpass_[static_cast<std::size_t>(n)] = static_cast<float>(tap);
  }
}

std::vector<SstvEvent> Fax::push(std::span<const float> samples) {
  std::vector<SstvEvent> out;
  if (!usable_rate_) return out;
  for (float x : front_end_.reduce(samples, reduced_)) step(x, out);
  return out;
}

void Fax::step(float x, std::vector<SstvEvent>& out) {
  // Front end: band-pass, analytic signal, instantaneous frequency, grey level.
  audio_.push(x);
  const float* h = audio_.data();
  float y = 0.0f;
  for (std::size_t k = 0; k < 63; ++k) y += bandpass_[k] * h[62 - k];
  filtered_.push(y);
  const float* b = filtered_.data();
  const float q = hilbert_.quadrature(b);
  const float i = b[sstv::Hilbert::kCentre];
  const float phase = std::atan2(q, i);
  const float delta = sstv::wrap_phase_step(phase, previous_phase_);
  previous_phase_ = phase;
  const double freq = delta * fs_ / (2.0 * std::numbers::pi);
  // 1900 Hz gives 0.5. Clamping bounds the frequency spikes that noise causes before they reach
  // the smoothing below.
  const float v = static_cast<float>(std::clamp((freq - 1500.0) / 800.0, 0.0, 1.0));
  const float s0 = s_;
  s_ = s_ + (v - s_) * 0.5f;
  ++n_;
  if (std::sqrt(q * q + i * i) > 0.003f) last_signal_ = n_;

  // Window bookkeeping.
  if ((s0 < 0.5f) != (s_ < 0.5f)) ++mid_crossings_;
  // Both levels are compared with the mean as it was before this sample, so a drift of the mean
  // alone is not a crossing.
  const float m = slow_mean_;
  slow_mean_ = m + (s_ - m) * 0.002f;
  window_min_ = std::min(window_min_, s_);
  window_max_ = std::max(window_max_, s_);
  if ((s0 < m) != (s_ < m)) {
    ++mean_crossings_;
    const double dt = static_cast<double>(n_ - last_mean_crossing_);
    last_mean_crossing_ = n_;
    // A 300 Hz start tone crosses its mean every 20 samples at 12 kHz, and gaps between 15 and 25
    // count. For a 450 Hz stop tone it is 13.3, and 10 to 16.7. The ranges overlap, so
    // window_end() also checks the crossing rate.
    if (std::abs(dt - fs_ / 600.0) < 0.25 * fs_ / 600.0) ++start_halves_;
    if (std::abs(dt - fs_ / 900.0) < 0.25 * fs_ / 900.0) ++stop_halves_;
  }
  if (s_ < kBlack) {
    ++black_;
  } else if (s_ > kWhite) {
    ++white_;
  }
  ++window_samples_;
  if (static_cast<double>(window_samples_) >= 0.1 * fs_) window_end(out);

  // Must precede the lock tests, since pulse_step() takes the last level as the newest. It goes on
  // while receiving because after_row() compares lines in this history.
  keep_level(s_);

  if (state_ == State::Receiving) {
    receive(out);
    return;
  }

  // Line lock, first method that succeeds wins.
  if (pulse_step()) {
    return lock(line_period_, line_start_, out);
  }
  const auto quarter = std::max<uint64_t>(static_cast<uint64_t>(std::floor(fs_)) / 4, 1);
  // histogram_lock() subtracts two seconds from the history's size without a check, so that much
  // must be there.
  if (n_ % quarter == 0 && static_cast<double>(levels_.size()) >= 2.0 * fs_) {
    if (auto found = histogram_lock()) return lock(found->first, found->second, out);
  }
  const auto second = std::max<uint64_t>(static_cast<uint64_t>(std::floor(fs_)), 1);
  if (n_ % second == 0) {
    // This method finds the period but not where a line begins, so rows start at the current
    // sample and the picture may be shifted sideways.
    if (auto period = autocorrelation_lock()) return lock(*period, static_cast<double>(n_), out);
    // After forty seconds of phasing without a lock, start anyway with the period at hand: the
    // initial half second or the last picture's.
    if (state_ == State::Phasing && n_ - phasing_start_ > static_cast<uint64_t>(std::floor(40.0 * fs_))) {
      return lock(line_period_, static_cast<double>(n_), out);
    }
  }
}

void Fax::window_end(std::vector<SstvEvent>& out) {
  mid_rate_ = static_cast<float>(mid_crossings_) * 10.0f;
  mean_rate_ = static_cast<float>(mean_crossings_) * 10.0f;
  if (mean_crossings_ == 0) {
    start_like_ = 0.0f;
    stop_like_ = 0.0f;
  } else {
    start_like_ = static_cast<float>(start_halves_) / static_cast<float>(mean_crossings_);
    stop_like_ = static_cast<float>(stop_halves_) / static_cast<float>(mean_crossings_);
  }
  black_frac_ = static_cast<float>(black_) / static_cast<float>(window_samples_);
  white_frac_ = static_cast<float>(white_) / static_cast<float>(window_samples_);
  swing_ = window_max_ - window_min_;
  mid_crossings_ = mean_crossings_ = start_halves_ = stop_halves_ = 0;
  black_ = white_ = window_samples_ = 0;
  window_min_ = 1.0f;
  window_max_ = 0.0f;

  bool start = false;
  bool stop = false;
  // Too little swing means ripple on a steady carrier. A start tone gives some 60 crossings per
  // window, a mean_rate_ of 600; a stop tone gives 900.
  if (swing_ > 0.3f) {
    start = start_like_ > 0.8f && mean_rate_ >= 480.0f && mean_rate_ <= 720.0f;
    stop = stop_like_ > 0.8f && mean_rate_ >= 780.0f && mean_rate_ <= 1050.0f;
  }
  if (mean_rate_ > 300.0f && env_set("FAX_DEBUG")) {
    fmt::print(stderr,
               "fax window {:.1f}s: mcross {:.0f}/s black {:.2f} white {:.2f} swing {:.2f} start_like {:.2f} "
               "stop_like {:.2f} state {}\n",
               static_cast<double>(n_) / fs_, mean_rate_, black_frac_, white_frac_, swing_, start_like_,
               stop_like_, state_name(state_));
  }
  // One bit for each of the newest 20 windows. Eight set bits, 0.8 s of tone within 2 s, make a
  // tone present, so a few windows spoilt by noise do not hide it.
  start_history_ = ((start_history_ & 0x7FFFF) << 1) | (start ? 1u : 0u);
  stop_history_ = ((stop_history_ & 0x7FFFF) << 1) | (stop ? 1u : 0u);
  const bool start_present = std::popcount(start_history_) >= 8;
  const bool stop_present = std::popcount(stop_history_) >= 8;

  switch (state_) {
    case State::Idle:
      if (start_present) {
        enter_phasing();
      } else if (stop_present) {
        stop_history_ = 0;
      }
      break;
    case State::Phasing:
      // The tone may go on after it is recognised. Clearing its bits keeps the rest from adding up
      // to a new start once rows arrive.
      if (start_present) start_history_ = 0;
      break;
    case State::Receiving:
      if (stop_present) {
        end_trimmed(out);
        state_ = State::Idle;
        return;
      }
      if (start_present) {
        if (rows_ > 20) {
          end_trimmed(out);
          enter_phasing();
          return;
        }
        start_history_ = 0;
      }
      // A transmitter left on a white carrier: give up after three minutes of it.
      if (black_frac_ < 0.001f && white_frac_ > 0.95f) {
        if (white_run_start_ == 0) {
          white_run_start_ = n_;
        } else if (static_cast<double>(n_ - white_run_start_) > 180.0 * fs_) {
          end_trimmed(out);
          state_ = State::Idle;
        }
      } else {
        white_run_start_ = 0;
      }
      break;
  }
}

void Fax::enter_phasing() {
  state_ = State::Phasing;
  phasing_start_ = n_;
  rows_ = 0;
  pulses_.clear();
  autocorr_hits_.fill(0);
  phasing_hits_.fill(0);
  start_history_ = 0;
}

// Appends to the level history and keeps the pulse window's counts up to date, so that the edge
// test costs the same at any rate instead of a pass over 50 ms of levels per sample.
void Fax::keep_level(float level) {
  levels_.push_back(level);
  const std::size_t size = levels_.size();
  // The counter a level belongs to, if any.
  auto counter = [&](float l) -> std::size_t* {
    if (l < kBlack) return &pulse_black_;
    if (l > kWhite) return &pulse_white_;
    return nullptr;
  };
  // With the newest level at size - 1, the window covers size - 2 - pulse_window_ to size - 3.
  // Each call lets one level in and one out, and the leaving level lowers the same counter it once
  // raised.
  if (size >= 3) {
    if (auto* c = counter(levels_[size - 3])) ++*c;
  }
  if (size >= 3 + pulse_window_) {
    if (auto* c = counter(levels_[size - 3 - pulse_window_])) --*c;
  }
  // The window lies far inside the 2.2 s kept, so trimming never reaches it.
  const auto keep = static_cast<std::size_t>(std::floor(2.2 * fs_));
  while (levels_.size() > keep) levels_.pop_front();
}

// Phasing pulses: a short run of the opposite colour at every line start. Five evenly spaced edges
// at one of the standard rates give period and phase at once.
bool Fax::pulse_step() {
  const std::size_t w = pulse_window_;
  if (levels_.size() < w + 4 || mid_rate_ >= 400.0f) return false;
  const float newest = levels_.back();
  if (newest >= kBlack && newest <= kWhite) return false;
  const auto min_gap = static_cast<uint64_t>(std::floor(0.15 * fs_));
  // One edge passes the test below on many samples in a row; the 0.15 s gap keeps just the first.
  if (!pulses_.empty() && n_ - pulses_.back() <= min_gap) return false;
  // The window ends two levels before the newest.
  const std::size_t black = pulse_black_, white = pulse_white_;
  const bool edge = (newest < kBlack && white * 10 > w * 8) || (newest > kWhite && black * 10 > w * 8);
  if (!edge) return false;
  pulses_.push_back(n_);
  if (pulses_.size() > 8) pulses_.erase(pulses_.begin());
  if (pulses_.size() < 5) return false;

  const auto first = pulses_.end() - 5;
  std::array<double, 4> gaps{};
  for (int k = 0; k < 4; ++k) gaps[k] = static_cast<double>(*(first + k + 1) - *(first + k));
  auto sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  // The third smallest of the four gaps is the reference. At 12 kHz, 6000 samples mean 120 lines a
  // minute, and every gap must then lie within 60 samples of it.
  const double p = sorted[2];
  const double rate = fs_ * 60.0 / p;
  double nearest = kRates[0];
  for (double c : kRates) {
    if (std::abs(rate - c) < std::abs(rate - nearest)) nearest = c;
  }
  for (double g : gaps) {
    if (std::abs(g - p) >= 0.01 * p) return false;
  }
  if (std::abs(rate - nearest) >= 0.02 * nearest) return false;
  // The mean of four gaps is finer than one gap in whole samples: a span of 24002 gives 6000.5.
  line_period_ = static_cast<double>(pulses_.back() - *first) / 4.0;
  line_start_ = static_cast<double>(pulses_.back()) - 2.0;
  pulses_.clear();
  return true;
}

// Where in the line the pulses fall, over the last two seconds: a sharp, stable histogram peak.
std::optional<std::pair<double, double>> Fax::histogram_lock() {
  const auto w = static_cast<std::size_t>(std::floor(2.0 * fs_));
  const std::size_t base = levels_.size() - w;
  std::size_t white = 0, black = 0;
  for (std::size_t k = base; k < levels_.size(); ++k) {
    const float l = levels_[k];
    if (l > kWhite) {
      ++white;
    } else if (l < kBlack) {
      ++black;
    }
  }
  const double wd = static_cast<double>(w);
  bool white_pulses;
  if (white >= 0.003 * wd && black > 0.75 * wd && white < 0.15 * wd) {
    white_pulses = true;
  } else if (black >= 0.003 * wd && white > 0.75 * wd && black < 0.15 * wd) {
    white_pulses = false;
  } else {
    phasing_hits_.fill(0);
    return std::nullopt;
  }
  std::optional<std::size_t> winner;
  std::array<int, 4> edges{};
  for (std::size_t c = 0; c < kRates.size(); ++c) {
    const auto l = static_cast<std::size_t>(std::floor(fs_ * 60.0 / kRates[c]));
    const std::size_t k = l ? w / l : 0;
    if (k < 2) {
      phasing_hits_[c] = 0;
      continue;
    }
    // Whole lines counted back from the newest level, so each bin covers the same part of every
    // line.
    const std::size_t span = std::min<std::size_t>(k, 4) * l;
    const std::size_t from = levels_.size() - span;
    std::array<uint32_t, 64> bins{};
    for (std::size_t j = 0; j < span; ++j) {
      const float lv = levels_[from + j];
      if (white_pulses ? lv > kWhite : lv < kBlack) ++bins[(j % l) * 64 / l];
    }
    std::size_t peak = 0;
    uint64_t total = 0;
    for (std::size_t b = 0; b < 64; ++b) {
      total += bins[b];
      if (bins[b] >= bins[peak]) peak = b;
    }
    const double top = bins[peak];
    const double others = static_cast<double>(total - bins[peak]) / 63.0;
    // With four lines of 6000 samples a bin holds about 375; the peak needs half of that and over
    // eight times the mean of the others. The lower limit of 1 prevents a division by zero.
    if (top < static_cast<double>(span) / 128.0 || top / std::max(others, 1.0) <= 8.0) {
      phasing_hits_[c] = 0;
      continue;
    }
    // A pulse may spread over several bins, so walk back to its leading edge. The step from bin 0
    // goes to 63, as a line wraps.
    std::size_t edge = peak;
    for (int step = 0; step < 8; ++step) {
      const std::size_t prev = (edge + 63) % 64;
      if (static_cast<double>(bins[prev]) > top / 2.0) {
        edge = prev;
      } else {
        break;
      }
    }
    const int e = static_cast<int>(edge);
    const int diff = std::abs(e - last_edge_bin_[c]);
    phasing_hits_[c] = (diff < 2 || diff >= 63) ? phasing_hits_[c] + 1 : 1;
    last_edge_bin_[c] = e;
    edges[c] = e;
    // What repeats every line also repeats every second line, so a slower rate can pass too; the
    // fastest is taken.
    if (phasing_hits_[c] >= 3 && (!winner || kRates[c] > kRates[*winner])) winner = c;
  }
  if (!winner) return std::nullopt;
  const double l = std::floor(fs_ * 60.0 / kRates[*winner]);
  // The newest binned line began l samples ago: l = 6000 and edge bin 16 give n_ - 4500.
  const double start = static_cast<double>(n_) - l + std::floor(l * edges[*winner] / 64.0);
  return std::pair{l, start};
}

// Lines of a picture repeat: the ink correlates with itself one line earlier but not 77 % of a
// line earlier. Catches a picture already under way.
std::optional<double> Fax::autocorrelation_lock() {
  const auto second = static_cast<uint64_t>(std::floor(fs_));
  const bool signal = n_ - last_signal_ <= static_cast<uint64_t>(std::floor(0.5 * fs_)) && mid_rate_ <= 450.0f;
  if (!signal) {
    autocorr_hits_.fill(0);
    return std::nullopt;
  }
  if (levels_.size() < 2 * second) return std::nullopt;
  const auto inked = history_ink();
  std::optional<std::size_t> winner;
  for (std::size_t c = 0; c < kRates.size(); ++c) {
    const auto l = static_cast<std::size_t>(std::floor(fs_ * 60.0 / kRates[c]));
    const auto c1 = corr_at(inked, second, l);
    // A control lag: broad, featureless areas correlate here as well, so the line's own lag must
    // beat it by 0.2.
    const auto c2 = corr_at(inked, second, l * 77 / 100);
    if (c1 && c2 && *c1 > 0.3 && *c1 - std::max(*c2, 0.0) > 0.2) {
      ++autocorr_hits_[c];
    } else {
      autocorr_hits_[c] = 0;
    }
    if (autocorr_hits_[c] >= 3 && (!winner || kRates[c] > kRates[*winner])) winner = c;
  }
  if (!winner) return std::nullopt;
  const double nominal = fs_ * 60.0 / kRates[*winner];
  const auto fine = fine_period(nominal, inked, second);
  return fine ? fine->period : nominal;
}

// start may lie up to a line in the past; the first row's columns already gone by then come out
// white. The current sample is not drawn, as receive() begins with the next.
void Fax::lock(double period, double start, std::vector<SstvEvent>& out) {
  state_ = State::Receiving;
  line_period_ = period;
  line_start_ = start;
  rows_ = 0;
  sum_.fill(0.0f);
  count_.fill(0);
  pulses_.clear();
  phasing_hits_.fill(0);
  autocorr_hits_.fill(0);
  incoherent_ = 0;
  blank_run_ = 0;
  white_run_start_ = 0;
  last_refine_ = n_;
  out.push_back({SstvEvent::Start{std::string(kMode), kWidth, kMaxRows}});
}

void Fax::receive(std::vector<SstvEvent>& out) {
  const double t = static_cast<double>(n_) - line_start_;
  if (t < 0.0) return;
  // t = 1500 of 6000 lands a quarter of the way across. The sample that completes a line closes
  // the row and is itself not drawn.
  if (t < line_period_) {
    const auto x = static_cast<std::size_t>(std::floor(t / line_period_ * kWidth));
    if (x < kWidth) {
      sum_[x] += s_;
      ++count_[x];
    }
    return;
  }
  std::vector<uint8_t> rgb(3 * kWidth);
  bool blank = true;
  for (std::size_t x = 0; x < kWidth; ++x) {
    uint8_t p = 255;
    if (count_[x] != 0) {
      const double v = std::round(static_cast<double>(sum_[x]) / count_[x] * 255.0);
      p = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
    // Slightly noisy white still passes: a row is blank when its values are all 240 or more.
    // end_trimmed() relies on this run.
    if (p <= 239) blank = false;
    rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = p;
  }
  blank_run_ = blank ? blank_run_ + 1 : 0;
  out.push_back({SstvEvent::Line{std::move(rgb), std::string(kMode), kWidth, kMaxRows, rows_}});
  ++rows_;
  // Advancing by the fractional period, not to n_, keeps the rounding of single rows from adding
  // up to a slant.
  line_start_ += line_period_;
  sum_.fill(0.0f);
  count_.fill(0);
  after_row(out);
}

void Fax::after_row(std::vector<SstvEvent>& out) {
  if (rows_ >= kMaxRows || n_ - last_signal_ > static_cast<uint64_t>(std::floor(10.0 * fs_))) {
    end_trimmed(out);
    state_ = State::Idle;
    return;
  }
  if (n_ - last_refine_ <= static_cast<uint64_t>(std::floor(5.0 * fs_))) return;
  last_refine_ = n_;
  const auto second = static_cast<std::size_t>(std::floor(fs_));

  // Follow the transmitter's clock: the ink repeats at the true line period.
  if (!env_set("FAX_NOREFINE") &&
      levels_.size() >= second + static_cast<std::size_t>(std::floor(1.02 * line_period_))) {
    const auto r = fine_period(line_period_, history_ink(), second);
    if (r && r->corr > 0.6) {
      if (env_set("FAX_DEBUG")) {
        fmt::print(stderr, "fax refine at {:.1f}s: corr {:.2f} peak {:.2f} line_len {:.2f} line {}\n",
                   static_cast<double>(n_) / fs_, r->corr, r->period, line_period_, rows_);
      }
      // Half the difference, itself limited to half a sample: 6000.8 against 6000 moves the period
      // by 0.25, 6000.3 by 0.15. A bad measurement thus does little harm.
      line_period_ += 0.5 * std::clamp(r->period - line_period_, -0.5, 0.5);
    }
  }

  // Coherence: consecutive lines of a picture look alike; noise or a lost lock does not.
  const auto lag = static_cast<std::size_t>(std::floor(line_period_));
  if (levels_.size() < second + lag + 2) return;
  const auto a = copy_levels(levels_, levels_.size() - second, second);
  const auto b = copy_levels(levels_, levels_.size() - second - lag, second);
  std::size_t grey_count = 0;
  std::vector<float> ba(second), bb(second);
  for (std::size_t k = 0; k < second; ++k) {
    if (a[k] >= kBlack && a[k] <= kWhite) ++grey_count;
    ba[k] = a[k] < 0.5f ? 1.0f : 0.0f;
    bb[k] = b[k] < 0.5f ? 1.0f : 0.0f;
  }
  const double grey = static_cast<double>(grey_count) / static_cast<double>(second);
  const double ma = mean_of(ba);
  const double mb = mean_of(bb);
  const bool in_range = ma >= 0.02 && ma <= 0.95 && mb >= 0.02 && mb <= 0.95;
  const double corr = in_range ? pearson(ba, bb, ma, mb) : 0.0;
  // Nearly uniform stretches cannot show a match and are left out. Differing lines in clear black
  // and white do not count either, as their share of grey is low.
  const bool incoherent = in_range && grey > 0.2 && corr < 0.15;
  if (!incoherent) {
    incoherent_ = 0;
    return;
  }
  if (incoherent_ == 0) {
    const auto lines_in_5s = static_cast<uint32_t>(std::floor(5.0 * fs_ / line_period_));
    // The first bad check notes the rows before the last five seconds: 200 rows at 120 a minute
    // leave 190. Three more bad checks in a row end the picture with that count; a good one starts
    // over.
    rows_kept_ = rows_ > lines_in_5s ? rows_ - lines_in_5s : 0;
    incoherent_ = 1;
    return;
  }
  if (incoherent_ >= 3) {
    end_picture(std::max<uint32_t>(rows_kept_, 1), out);
    state_ = State::Idle;
    return;
  }
  ++incoherent_;
}

// Ending A: trailing all-white rows are not counted.
void Fax::end_trimmed(std::vector<SstvEvent>& out) {
  // At least one row is kept, and the zero test stops the unsigned subtraction from wrapping: 100
  // rows ending in 30 blank give 70, 50 blank rows give 1.
  const uint32_t trailing = std::min(rows_ > 0 ? rows_ - 1 : 0, blank_run_);
  end_picture(std::max<uint32_t>(rows_ - trailing, 1), out);
}

void Fax::end_picture(uint32_t rows, std::vector<SstvEvent>& out) {
  // The count may be lower than the number of Line events already sent, so it decides where the
  // picture ends.
  out.push_back({SstvEvent::Done{std::string(kMode), rows}});
  reset_after_ending();
}

// state_ is left to the caller, which must set it next. line_period_ survives as the fallback, and
// lock() clears blank_run_.
void Fax::reset_after_ending() {
  rows_ = 0;
  incoherent_ = 0;
  start_history_ = 0;
  stop_history_ = 0;
  phasing_hits_.fill(0);
  autocorr_hits_.fill(0);
  white_run_start_ = 0;
}

}  // namespace corvid::fax
