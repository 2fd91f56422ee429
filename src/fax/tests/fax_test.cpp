#include "corvid/fax/fax.hpp"
#include "corvid/testing/decoder_rates.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace fax = corvid::fax;
namespace ct = corvid::testing;
using corvid::sstv::SstvEvent;

namespace {

constexpr double kRate = 12000.0;

struct Result {
  std::vector<SstvEvent::Start> starts;
  std::vector<std::vector<uint8_t>> rows;  // grey, in emission order
  std::vector<uint32_t> ys;
  std::vector<SstvEvent::Done> dones;
  std::vector<std::size_t> done_after;  // rows emitted when each Done came
  std::vector<double> start_times;
};

Result run(const std::vector<float>& audio, double rate = kRate, std::size_t block = 1024) {
  fax::Fax rx(static_cast<uint32_t>(rate));
  Result r;
  for (std::size_t at = 0; at < audio.size(); at += block) {
    const auto n = std::min(block, audio.size() - at);
    for (const auto& e : rx.push(std::span<const float>(audio.data() + at, n))) {
      if (auto* s = e.as<SstvEvent::Start>()) {
        r.starts.push_back(*s);
        r.start_times.push_back(double(at) / rate);
      }
      if (auto* l = e.as<SstvEvent::Line>()) {
        EXPECT_EQ(l->rgb.size(), 3u * fax::kWidth);
        std::vector<uint8_t> g;
        for (std::size_t k = 0; k < l->rgb.size(); k += 3) g.push_back(l->rgb[k]);
        r.rows.push_back(std::move(g));
        r.ys.push_back(l->y);
      }
      if (auto* d = e.as<SstvEvent::Done>()) {
        r.dones.push_back(*d);
        r.done_after.push_back(r.rows.size());
      }
    }
  }
  return r;
}

// Column of the black-to-white edge that marks the line start (0 when rows are aligned), from
// -80 to 80: the best fit of "40 dark pixels, then 40 light ones" around the wrap of the row.
int line_start_edge(const std::vector<uint8_t>& row) {
  const int w = static_cast<int>(row.size());
  int best = 0, best_score = -1;
  for (int c = -80; c <= 80; ++c) {
    int score = 0;
    for (int x = c - 40; x < c; ++x) score += row[(x + w) % w] < 128;
    for (int x = c; x < c + 40; ++x) score += row[(x + w) % w] >= 128;
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace

// The transmitter is checked by measuring its audio: tone alternation rates, the phasing pulse
// period and width, line length.
TEST(FaxTransmitter, TonesPhasingAndLinesFollowTheStandard) {
  ct::FaxTxOptions opt;
  opt.lead_silence_s = 0.0;
  opt.phasing_s = 5.0;
  opt.black_after_s = 0.0;
  opt.tail_silence_s = 0.0;
  opt.clock_ppm = 1000.0;
  const auto chart = ct::fax_test_chart(4);
  const auto audio = ct::fax_transmit(chart, kRate, opt);
  // Per-sample frequency from upward zero crossings; level 1 = above 1900 Hz.
  std::vector<std::pair<double, bool>> cycles;  // (time, white)
  double prev = -1.0;
  for (std::size_t i = 1; i < audio.size(); ++i) {
    if (audio[i - 1] <= 0.0f && audio[i] > 0.0f) {
      const double t = (double(i - 1) + audio[i - 1] / (audio[i - 1] - audio[i])) / kRate;
      if (prev >= 0.0) cycles.push_back({prev, 1.0 / (t - prev) > 1900.0});
      prev = t;
    }
  }
  auto transitions = [&](double t0, double t1) {
    int n = 0;
    for (std::size_t k = 1; k < cycles.size(); ++k) {
      if (cycles[k].first >= t0 && cycles[k].first < t1 && cycles[k].second != cycles[k - 1].second) ++n;
    }
    return n;
  };
  // 300 Hz start tone: 600 black/white changes a second; 450 Hz stop tone: 900.
  EXPECT_NEAR(transitions(1.0, 4.0) / 3.0, 600.0, 6.0);
  const double stop_at = (5.0 + 10 * 0.5 + 4 * 0.5) * 1.001;
  EXPECT_NEAR(transitions(stop_at + 0.5, stop_at + 4.5) / 4.0, 900.0, 9.0);
  // Phasing: a white pulse of 5 % at each line start, every 0.5 s stretched by the clock error.
  std::vector<double> rises, falls;
  for (std::size_t k = 1; k < cycles.size(); ++k) {
    if (cycles[k].first < 5.01 || cycles[k].first > 9.95) continue;
    if (cycles[k].second && !cycles[k - 1].second) rises.push_back(cycles[k].first);
    if (!cycles[k].second && cycles[k - 1].second) falls.push_back(cycles[k].first);
  }
  ASSERT_EQ(rises.size(), 9u);  // the first pulse starts right at the end of the start tone
  ASSERT_EQ(falls.size(), 10u);
  EXPECT_NEAR((rises.back() - rises.front()) / 8.0, 0.5 * 1.001, 1e-4);
  EXPECT_NEAR(falls[1] - rises[0], 0.025, 0.001);
  // Whole length: tones, phasing and the four picture lines, all stretched by the clock.
  EXPECT_NEAR(double(audio.size()) / kRate, (5.0 + 5.0 + 2.0 + 5.0) * 1.001, 0.001);
}

TEST(FaxHelpers, InkCorrAndFinePeriod) {
  // ink: 7 entries either side of every level below 0.5.
  std::vector<float> levels(40, 1.0f);
  levels[20] = 0.2f;
  const auto marked = fax::ink(std::span<const float>(levels));
  for (int k = 0; k < 40; ++k) EXPECT_EQ(marked[k], (k >= 13 && k <= 27) ? 1.0f : 0.0f) << k;

  // corr_at: nothing for lag 0, a short array, or a blank/all-ink window.
  std::vector<float> periodic(5000);
  const double period = 100.3;
  for (std::size_t k = 0; k < periodic.size(); ++k) {
    periodic[k] = std::fmod(double(k), period) < 20.0 ? 1.0f : 0.0f;
  }
  EXPECT_FALSE(fax::corr_at(periodic, 1000, 0));
  EXPECT_FALSE(fax::corr_at(periodic, 4990, 100));
  EXPECT_FALSE(fax::corr_at(std::vector<float>(3000, 0.0f), 1000, 100));
  EXPECT_FALSE(fax::corr_at(std::vector<float>(3000, 1.0f), 1000, 100));
  EXPECT_GT(*fax::corr_at(periodic, 2000, 100), 0.8);
  EXPECT_LT(*fax::corr_at(periodic, 2000, 150), 0.0);

  const auto fine = fax::fine_period(100.0, periodic, 2000);
  ASSERT_TRUE(fine);
  EXPECT_NEAR(fine->period, period, 0.35);
  EXPECT_GT(fine->corr, 0.9);
  EXPECT_FALSE(fax::fine_period(100.0, std::vector<float>(3000, 0.0f), 1000));
}

// 120 lines per minute from a transmitter whose clock is 20 ppm slow, at 20 dB SNR: one Start with
// 1810 x 1800, the line-start edge at column 0 from the first row to the last, the picture's
// content in place, and Done on the stop tone.
TEST(FaxDecode, OneTwentyLpmWithClockErrorStaysAligned) {
  const auto chart = ct::fax_test_chart(240);
  ct::FaxTxOptions opt;
  opt.clock_ppm = 20.0;
  auto audio = ct::fax_transmit(chart, kRate, opt);
  ct::add_noise(audio, kRate, 20.0, 7);
  auto aligned = [&](const Result& r) {
    int worst = 0;
    // The last rows hold the stop tone.
    for (std::size_t k = 0; k + 3 < r.rows.size(); ++k) worst = std::max(worst, std::abs(line_start_edge(r.rows[k])));
    return worst;
  };
  const auto r = run(audio);
  ASSERT_EQ(r.starts.size(), 1u);
  EXPECT_EQ(r.starts[0], (SstvEvent::Start{"FAX", 1810, 1800}));
  EXPECT_LT(r.start_times[0], 9.0) << "locks on the phasing pulses";
  ASSERT_EQ(r.dones.size(), 1u);
  EXPECT_EQ(r.dones[0].mode, "FAX");
  EXPECT_EQ(r.dones[0].rows, r.rows.size());
  for (std::size_t k = 0; k < r.ys.size(); ++k) ASSERT_EQ(r.ys[k], k);
  // Phasing rows (about 55) come first, then the chart's 240 rows, then the stop tone's.
  ASSERT_GT(r.rows.size(), 240u + 50u);
  // The refined period stays a little short of the transmitter's (its sub-sample estimate leans
  // towards whole samples), so the edge still creeps by a pixel or two per hundred rows.
  const int with_refinement = aligned(r);
  EXPECT_LE(with_refinement, 6);

  // The chart's rows: find the first one, then compare everything.
  std::size_t first = 0;
  double best = 1e9;
  for (std::size_t k0 = 40; k0 < 70; ++k0) {
    double e = 0.0;
    for (std::size_t y = 0; y < 40; ++y) {
      for (uint32_t x = 0; x < fax::kWidth; ++x) e += std::abs(int(r.rows[k0 + y][x]) - int(chart.at(x, y)));
    }
    if (e < best) {
      best = e;
      first = k0;
    }
  }
  // Content error with each row's measured line-start offset taken out (a blank page scores
  // about 30 here, the chart's own ink).
  double err = 0.0;
  const int w = static_cast<int>(fax::kWidth);
  for (std::size_t y = 0; y < 240; ++y) {
    const auto& row = r.rows[first + y];
    const int shift = line_start_edge(row);
    for (int x = 0; x < w; ++x) err += std::abs(int(row[(x + shift + w) % w]) - int(chart.at(x, uint32_t(y))));
  }
  err /= 240.0 * fax::kWidth;
  std::printf("mean error %.2f, line-start edge within %d px (refined)\n", err, with_refinement);
  EXPECT_LT(err, 12.0);

  // Without refinement the same clock error walks the picture sideways.
  EnvVar norefine("FAX_NOREFINE", "1");
  const int without = aligned(run(audio));
  std::printf("line-start edge within %d px without refinement\n", without);
  EXPECT_GT(without, 2 * with_refinement);
}

// 60 lines per minute with white paper at the bottom: the stop tone ends the picture and the
// trailing white rows are not counted.
TEST(FaxDecode, SixtyLpmStopToneCountsUpToTheLastInkedRow) {
  auto chart = ct::fax_test_chart(50);
  for (uint32_t y = 38; y < 50; ++y) {
    std::fill(chart.grey.begin() + y * fax::kWidth, chart.grey.begin() + (y + 1) * fax::kWidth, 255);
  }
  ct::FaxTxOptions opt;
  opt.lpm = 60.0;
  opt.phasing_s = 10.0;
  opt.clock_ppm = -20.0;
  // No noise: a single noisy pixel below 240 already makes a white row count as inked.
  const auto audio = ct::fax_transmit(chart, kRate, opt);
  const auto r = run(audio);
  ASSERT_EQ(r.starts.size(), 1u);
  EXPECT_EQ(r.starts[0].width, 1810u);
  EXPECT_EQ(r.starts[0].height, 1800u);
  ASSERT_EQ(r.dones.size(), 1u);
  std::size_t last_inked = 0;
  for (std::size_t k = 0; k < r.rows.size(); ++k) {
    if (std::any_of(r.rows[k].begin(), r.rows[k].end(), [](uint8_t p) { return p <= 239; })) last_inked = k;
  }
  EXPECT_EQ(r.dones[0].rows, last_inked + 1);

  EXPECT_LE(r.dones[0].rows + 10, r.rows.size()) << "the white rows were trimmed";
  for (std::size_t k = 0; k + 12 < r.dones[0].rows; ++k) EXPECT_LE(std::abs(line_start_edge(r.rows[k])), 4) << k;
}

// A start tone followed by nothing that locks (a steady grey carrier): the time-out starts the
// picture 40 s into phasing with the default 120 lpm period.
TEST(FaxDecode, PhasingTimesOut) {
  std::vector<float> audio;
  double phase = 0.0;
  for (int k = 0; k < 3 * 300; ++k) {
    ct::append_tone(audio, kRate, 1500.0, 1.0 / 600.0, 0.5, phase);
    ct::append_tone(audio, kRate, 2300.0, 1.0 / 600.0, 0.5, phase);
  }
  ct::append_tone(audio, kRate, 1900.0, 45.0, 0.5, phase);
  fax::Fax rx(12000);
  double started = -1.0;
  for (std::size_t at = 0; at < audio.size(); at += 1200) {
    for (const auto& e : rx.push(std::span<const float>(audio.data() + at, std::min<std::size_t>(1200, audio.size() - at)))) {
      if (e.as<SstvEvent::Start>() && started < 0) started = double(at) / kRate;
    }
    if (at == 36000) {
      EXPECT_EQ(rx.state(), fax::State::Phasing) << "after 3 s of start tone";
    }
  }
  EXPECT_EQ(rx.state(), fax::State::Receiving);
  EXPECT_NEAR(started, 0.9 + 40.0, 1.2);
  EXPECT_DOUBLE_EQ(rx.line_period(), 6000.0);
}

// Locking on phasing pulses or on the autocorrelation of a picture joined under way, and the refinement of the line period give the same events however the audio is cut.
TEST(FaxDecode, BlockSizeDoesNotChangeTheEvents) {
  struct Case {
    const char* name;
    ct::FaxTxOptions options;
    uint32_t rows;
  };
  ct::FaxTxOptions pulses;
  pulses.phasing_s = 4.0;
  pulses.black_after_s = 1.0;
  ct::FaxTxOptions refined = pulses;
  refined.lpm = 60.0;
  refined.clock_ppm = -20.0;
  ct::FaxTxOptions joined = pulses;
  joined.start_tone_s = 0.0;
  joined.phasing_s = 0.0;
  const std::vector<Case> cases{
      {"phasing pulses", pulses, 10}, {"refined 60 lpm", refined, 16}, {"joined under way", joined, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = ct::fax_transmit(ct::fax_test_chart(c.rows), kRate, c.options);
    ct::add_noise(audio, kRate, 20.0, 2);
    fax::Fax whole(static_cast<uint32_t>(kRate));
    const auto expected = whole.push(audio);
    ASSERT_GE(std::count_if(expected.begin(), expected.end(), [](const SstvEvent& e) { return e.as<SstvEvent::Start>(); }), 1);
    for (std::size_t block : {1u, 7u, 512u, 1024u, 4096u}) {
      SCOPED_TRACE(block);
      fax::Fax rx(static_cast<uint32_t>(kRate));
      EXPECT_EQ(ct::push_in_blocks(rx, audio, block), expected);
    }
  }
}

// Rows whose pixels got no samples are white; a picture that reaches 1800 rows ends by itself.
// 180 lpm at 6 kHz keeps this quick.
TEST(FaxDecode, EndsAfterEighteenHundredRows) {
  ct::FaxTxOptions opt;
  opt.lpm = 180.0;
  opt.phasing_s = 5.0;
  opt.stop_tone_s = 0.0;
  opt.black_after_s = 0.0;
  const double rate = 6000.0;
  const auto audio = ct::fax_transmit(ct::fax_test_chart(1810), rate, opt);
  const auto r = run(audio, rate, 4096);
  ASSERT_GE(r.starts.size(), 1u);
  ASSERT_GE(r.dones.size(), 1u);
  EXPECT_EQ(r.done_after[0], 1800u);
  EXPECT_EQ(r.dones[0].rows, 1800u);
}

// A start tone within the first 20 rows does not end the picture; one after more than 20 rows
// ends it and a new picture starts from its phasing.
TEST(FaxDecode, StartToneEndsAPictureOnlyAfterTwentyRows) {
  ct::FaxTxOptions open_ended;
  open_ended.phasing_s = 4.0;
  open_ended.stop_tone_s = 0.0;
  open_ended.black_after_s = 0.0;
  open_ended.tail_silence_s = 0.0;
  ct::FaxTxOptions last = open_ended;
  last.stop_tone_s = 5.0;
  last.black_after_s = 1.0;
  std::vector<float> audio;
  for (const auto& [rows, opt] : {std::pair{6u, open_ended}, std::pair{30u, open_ended}, std::pair{10u, last}}) {
    const auto part = ct::fax_transmit(ct::fax_test_chart(rows), kRate, opt);
    audio.insert(audio.end(), part.begin(), part.end());
  }
  ct::add_noise(audio, kRate, 25.0, 8);
  const auto r = run(audio);
  ASSERT_EQ(r.starts.size(), 2u);
  ASSERT_EQ(r.dones.size(), 2u);
  // The first picture ran through the second start tone and its 30 rows.
  EXPECT_GT(r.dones[0].rows, 40u);
  EXPECT_GT(r.start_times[1], 0.5 + 5.0 + 4.0 + 3.0 + 0.5 + 5.0 + 4.0 + 15.0 + 0.5);
}

// A picture starts at every usable rate. Other rates are refused by create(); a decoder built for
// one anyway takes its audio and decodes nothing.
TEST(FaxDecode, SampleRates) {
  ct::FaxTxOptions opt;
  opt.start_tone_s = 3.0;
  opt.phasing_s = 4.0;
  opt.stop_tone_s = 0.0;
  opt.black_after_s = 0.0;
  for (const auto& [rate, usable] : ct::kDecoderRates) {
    SCOPED_TRACE(rate);
    auto created = fax::Fax::create(rate);
    ASSERT_EQ(created.has_value(), usable);
    if (!usable) {
      EXPECT_EQ(created.error(),
                "Weather-fax decoding needs a sample rate from 6000 to 192000 Hz, not " + std::to_string(rate) + " Hz");
      std::vector<float> noise(4096, 0.0f);
      ct::add_noise(noise, kRate, 0.0, 0.01, 3);
      fax::Fax rx(rate);
      EXPECT_TRUE(rx.push(noise).empty());
      EXPECT_EQ(rx.state(), fax::State::Idle);
      continue;
    }
    const auto audio = ct::fax_transmit(ct::fax_test_chart(4), rate, opt);
    const auto events = ct::push_in_blocks(*created, audio, 1024);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (SstvEvent{SstvEvent::Start{"FAX", 1810, 1800}}));
    EXPECT_GE(std::count_if(events.begin(), events.end(), [](const SstvEvent& e) { return e.as<SstvEvent::Line>(); }), 4);
  }
}
