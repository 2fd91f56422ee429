#include "corvid/sstv/sstv.hpp"
#include "corvid/testing/decoder_rates.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace sstv = corvid::sstv;
namespace ct = corvid::testing;
using sstv::SstvEvent;

namespace {

constexpr double kRate = 12000.0;

std::vector<SstvEvent> decode(const std::vector<float>& audio, std::size_t block = 4096) {
  sstv::Sstv rx(static_cast<uint32_t>(kRate));
  return ct::push_in_blocks(rx, audio, block);
}

struct Summary {
  std::vector<SstvEvent::Start> starts;
  std::map<uint32_t, std::vector<uint8_t>> rows;  // y -> rgb
  std::vector<uint32_t> order;                     // y in emission order
  std::vector<SstvEvent::Done> dones;
};

Summary summarise(const std::vector<SstvEvent>& events) {
  Summary s;
  for (const auto& e : events) {
    if (auto* st = e.as<SstvEvent::Start>()) s.starts.push_back(*st);
    if (auto* l = e.as<SstvEvent::Line>()) {
      s.rows[l->y] = l->rgb;
      s.order.push_back(l->y);
    }
    if (auto* d = e.as<SstvEvent::Done>()) s.dones.push_back(*d);
  }
  return s;
}

// Mean absolute difference per colour value between decoded rows and the picture (missing rows
// count as fully wrong).
double mean_error(const Summary& s, const ct::RgbImage& img) {
  double sum = 0.0;
  for (uint32_t y = 0; y < img.height; ++y) {
    const auto it = s.rows.find(y);
    for (uint32_t k = 0; k < 3 * img.width; ++k) {
      const int want = img.rgb[3 * std::size_t(y) * img.width + k];
      sum += it == s.rows.end() ? 255.0 : std::abs(int(it->second[k]) - want);
    }
  }
  return sum / (3.0 * img.width * img.height);
}

// Writes the decoded picture as a PPM when SSTV_DUMP names a folder, to look at it.
void maybe_dump(const Summary& s, const ct::RgbImage& img, const std::string& name) {
  const char* dir = std::getenv("SSTV_DUMP");
  if (!dir) return;
  std::ofstream f(std::string(dir) + "/" + name + ".ppm", std::ios::binary);
  f << "P6\n" << img.width << " " << img.height << "\n255\n";
  for (uint32_t y = 0; y < img.height; ++y) {
    const auto it = s.rows.find(y);
    std::vector<uint8_t> row = it == s.rows.end() ? std::vector<uint8_t>(3 * img.width, 0) : it->second;
    f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
}

// Frequency of a clean synthetic tone between two times, from its zero crossings.
double tone_hz(const std::vector<float>& a, double t0, double t1) {
  const auto i0 = static_cast<std::size_t>(t0 * kRate);
  const auto i1 = static_cast<std::size_t>(t1 * kRate);
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t i = i0 + 1; i < i1; ++i) {
    if (a[i - 1] <= 0.0f && a[i] > 0.0f) {
      const double t = double(i - 1) + a[i - 1] / (a[i - 1] - a[i]);
      if (first < 0) first = t; else ++crossings;
      last = t;
    }
  }
  return crossings > 0 ? crossings * kRate / (last - first) : 0.0;
}

// Upward zero-crossing times (seconds) and the frequency between each one and the next.
struct Track {
  std::vector<double> t, hz;
};
Track crossing_track(const std::vector<float>& a) {
  Track tr;
  double prev = -1.0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i - 1] <= 0.0f && a[i] > 0.0f) {
      const double t = (double(i - 1) + a[i - 1] / (a[i - 1] - a[i])) / kRate;
      if (prev >= 0.0) {
        tr.t.push_back(prev);
        tr.hz.push_back(1.0 / (t - prev));
      }
      prev = t;
    }
  }
  return tr;
}

// Runs of cycles below 1250 Hz lasting at least `min_ms`: (start s, length ms).
std::vector<std::pair<double, double>> low_runs(const Track& tr, double min_ms, double max_hz = 1250.0) {
  std::vector<std::pair<double, double>> runs;
  std::size_t k = 0;
  while (k < tr.t.size()) {
    if (tr.hz[k] >= max_hz) { ++k; continue; }
    std::size_t e = k;
    while (e < tr.t.size() && tr.hz[e] < max_hz) ++e;
    const double end = e < tr.t.size() ? tr.t[e] : tr.t.back();
    const double ms = (end - tr.t[k]) * 1000.0;
    if (ms >= min_ms) runs.push_back({tr.t[k], ms});
    k = e;
  }
  return runs;
}

// Sync pulses after the VIS code (shorter than the 30 ms VIS bits): (start s, length ms).
std::vector<std::pair<double, double>> picture_syncs(const std::vector<float>& audio, double sync_ms) {
  std::vector<std::pair<double, double>> syncs;
  for (const auto& r : low_runs(crossing_track(audio), sync_ms * 0.5)) {
    if (r.first > 0.85 && r.second < 25.0) syncs.push_back(r);
  }
  return syncs;
}

ct::RgbImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  ct::RgbImage img{w, h, {}};
  for (std::size_t k = 0; k < std::size_t(w) * h; ++k) img.rgb.insert(img.rgb.end(), {r, g, b});
  return img;
}

}  // namespace

// The test transmitter is checked by measuring its audio, not by decoding it.
TEST(SstvTransmitter, LeaderVisAndLineTimingMatchThePublishedModes) {
  for (const auto& m : ct::sstv_mode_timings()) {
    SCOPED_TRACE(std::string(m.name));
    ct::SstvTxOptions opt;
    opt.lines = 8;
    opt.lead_silence_s = 0.0;
    opt.scottie_start_sync = false;
    const auto audio = ct::sstv_transmit(m.name, solid(m.width, m.height, 0, 0, 0), kRate, opt);
    EXPECT_NEAR(tone_hz(audio, 0.01, 0.29), 1900.0, 1.0);
    EXPECT_NEAR(tone_hz(audio, 0.312, 0.6), 1900.0, 1.0);
    EXPECT_NEAR(tone_hz(audio, 0.612, 0.638), 1200.0, 3.0);  // start bit
    unsigned code = 0;
    for (int k = 0; k < 8; ++k) {
      const double t = 0.640 + 0.030 * k;
      const double f = tone_hz(audio, t + 0.003, t + 0.027);
      EXPECT_TRUE(std::abs(f - 1100.0) < 5.0 || std::abs(f - 1300.0) < 5.0) << f;
      if (f < 1200.0) code |= 1u << k;
    }
    EXPECT_EQ(code & 0x7F, m.vis);
    EXPECT_EQ(__builtin_popcount(code) % 2, 0) << "even parity";

    // Sync pulses of the picture (those after the VIS stop bit): their length and spacing.
    // Martin, Robot and PD start their first sync right after the stop bit (one long run), so the
    // pulses of lines 2 to 8 are measured there and all eight in Scottie. Zero crossings resolve
    // times to about one 1200 Hz cycle (0.83 ms).
    const auto syncs = picture_syncs(audio, m.sync_ms);
    ASSERT_EQ(syncs.size(), m.name.starts_with("Scottie") ? 8u : 7u);
    for (const auto& s : syncs) EXPECT_NEAR(s.second, m.sync_ms, 0.9);
    const double spacing = (syncs.back().first - syncs.front().first) * 1000.0 / double(syncs.size() - 1);
    EXPECT_NEAR(spacing, m.line_ms, 0.9 / double(syncs.size() - 1));
    // Black picture: the scans sit at 1500 Hz.
    const double scan_mid = syncs[1].first + (syncs[2].first - syncs[1].first) * 0.5;
    if (m.name.starts_with("Martin") || m.name.starts_with("Scottie")) {
      EXPECT_NEAR(tone_hz(audio, scan_mid - 0.004, scan_mid + 0.004), 1500.0, 5.0);
    }
    // Whole length: leader and VIS (910 ms), the lines, the tail.
    EXPECT_NEAR(double(audio.size()) / kRate, 0.910 + 8 * m.line_ms / 1000.0 + opt.tail_silence_s, 0.002);
  }
}

TEST(SstvTransmitter, ClockErrorStretchesTheLines) {
  ct::SstvTxOptions opt;
  opt.lines = 21;
  opt.clock_ppm = 500.0;
  const auto* m = ct::sstv_mode_timing("Martin 1");
  const auto audio = ct::sstv_transmit("Martin 1", solid(320, 256, 90, 90, 90), kRate, opt);
  const auto runs = picture_syncs(audio, m->sync_ms);
  ASSERT_EQ(runs.size(), 20u);
  const double span = (runs.back().first - runs.front().first) * 1000.0 / 19.0;
  EXPECT_NEAR(span, m->line_ms * 1.0005, 0.06);
  // Grey 90 is sent at 1500 + 800 * 90 / 255 Hz.
  const double mid = runs.back().first + 0.1;
  EXPECT_NEAR(tone_hz(audio, mid - 0.01, mid + 0.01), 1500.0 + 800.0 * 90 / 255, 3.0);
}

TEST(SstvColour, InterleaveAndYuvRows) {
  const std::vector<uint8_t> r{1, 4}, g{2, 5}, b{3, 6};
  EXPECT_EQ(sstv::interleave(r, g, b), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  // Neutral colour difference gives grey; strong R-Y saturates red and clamps.
  const std::vector<uint8_t> y{100, 200};
  const std::vector<uint8_t> neutral{128};
  EXPECT_EQ(sstv::yuv_row(y, neutral, neutral), (std::vector<uint8_t>{100, 100, 100, 200, 200, 200}));
  const std::vector<uint8_t> red{227}, blue{28};
  // V = 99, U = -100: red = Y + 138.8, green = Y + 34.4 - 70.7, blue = Y - 177.2, truncated.
  EXPECT_EQ(sstv::yuv_row(y, red, blue), (std::vector<uint8_t>{238, 63, 0, 255, 163, 22}));
  // Half-width colour rows: pixel x reads index floor(x m / n).
  const std::vector<uint8_t> lum{128, 128, 128, 128};
  const std::vector<uint8_t> two{28, 228};
  const auto row = sstv::yuv_row(lum, two, std::vector<uint8_t>{128, 128});
  EXPECT_EQ(row[0], row[3]);
  EXPECT_EQ(row[6], row[9]);
  EXPECT_LT(row[0], row[6]);
}

// Every mode decodes the test card with its name and size; the mean error per colour value (0..255)
// comes mostly from the hard edges of the card, which the smoothed frequency track spreads over a
// few pixels (a wrong picture scores about 100). The limits hold at 30 dB SNR (2500 Hz bandwidth):
// the leader has to stay within 50 Hz of 1900 Hz for 200 ms, which noise at 25 dB already breaks.
TEST(SstvDecode, AllNineModesAtThirtyDb) {
  const std::map<std::string, double> max_error{
      {"Martin 1", 16.0}, {"Martin 2", 30.0}, {"Scottie 1", 16.0}, {"Scottie 2", 25.0},
      {"Scottie DX", 8.0}, {"Robot 36", 28.0}, {"PD 90", 14.0}, {"PD 120", 18.0}, {"PD 180", 14.0}};
  uint32_t seed = 1;
  for (const auto& m : ct::sstv_mode_timings()) {
    SCOPED_TRACE(std::string(m.name));
    const auto card = ct::sstv_test_card(m.width, m.height);
    auto audio = ct::sstv_transmit(m.name, card, kRate);
    ct::add_noise(audio, kRate, 30.0, seed++);
    const auto s = summarise(decode(audio));
    ASSERT_EQ(s.starts.size(), 1u);
    EXPECT_EQ(s.starts[0], (SstvEvent::Start{std::string(m.name), m.width, m.height}));
    ASSERT_EQ(s.dones.size(), 1u);
    EXPECT_EQ(s.dones[0], (SstvEvent::Done{std::string(m.name), m.height}));
    EXPECT_EQ(s.rows.size(), m.height);
    const double err = mean_error(s, card);
    std::printf("%-10s mean error %.2f\n", std::string(m.name).c_str(), err);
    EXPECT_LT(err, max_error.at(std::string(m.name)));
    maybe_dump(s, card, std::string(m.name));
  }
}

TEST(SstvDecode, ScottieWithoutTheStartingSync) {
  const auto card = ct::sstv_test_card(320, 256);
  ct::SstvTxOptions opt;
  opt.scottie_start_sync = false;
  const auto s = summarise(decode(ct::sstv_transmit("Scottie 2", card, kRate, opt)));
  ASSERT_EQ(s.dones.size(), 1u);
  EXPECT_EQ(s.dones[0].rows, 256u);
  EXPECT_LT(mean_error(s, card), 25.0);
}

TEST(SstvDecode, RowOrderOfPdAndRobot) {
  // PD 120: 248 sync lines give 496 rows in order, then Done with 496.
  auto pd = summarise(decode(ct::sstv_transmit("PD 120", ct::sstv_test_card(640, 496), kRate)));
  ASSERT_EQ(pd.order.size(), 496u);
  for (uint32_t y = 0; y < 496; ++y) EXPECT_EQ(pd.order[y], y);
  ASSERT_EQ(pd.dones.size(), 1u);
  EXPECT_EQ(pd.dones[0].rows, 496u);

  // Robot 36 hands out rows in pairs when the odd line is complete: cut after 7 lines, the
  // seventh (even) line's row never appears, and its five successors are missed syncs.
  ct::SstvTxOptions opt;
  opt.lines = 7;
  opt.tail_silence_s = 2.0;
  const auto robot_events = decode(ct::sstv_transmit("Robot 36", ct::sstv_test_card(320, 240), kRate, opt));
  auto robot = summarise(robot_events);
  ASSERT_GE(robot.order.size(), 6u);
  for (uint32_t y = 0; y < 6; ++y) EXPECT_EQ(robot.order[y], y);
}

TEST(SstvDecode, BadVisCodesAreIgnored) {
  const auto card = ct::sstv_test_card(320, 256);
  ct::SstvTxOptions parity;
  parity.bad_parity = true;
  parity.lines = 3;
  EXPECT_TRUE(decode(ct::sstv_transmit("Martin 1", card, kRate, parity)).empty());
  ct::SstvTxOptions unknown;
  unknown.vis_override = 93;
  unknown.lines = 3;
  EXPECT_TRUE(decode(ct::sstv_transmit("Martin 1", card, kRate, unknown)).empty());
  // Leader alone, and noise alone.
  std::vector<float> leader;
  double phase = 0.0;
  ct::append_tone(leader, kRate, 1900.0, 1.0, 0.5, phase);
  leader.resize(leader.size() + 12000, 0.0f);
  ct::add_noise(leader, kRate, 10.0, 0.125, 3);
  EXPECT_TRUE(decode(leader).empty());
}

// A transmission cut after 20 lines: the line after it, already in the noise, is still decoded
// at its predicted place; the second line without SSTV tones ends the picture.
TEST(SstvDecode, CutTransmissionEndsWhenTheTonesAreGone) {
  for (const char* mode : {"Martin 2", "Scottie 1", "PD 90"}) {
    SCOPED_TRACE(mode);
    const auto* m = ct::sstv_mode_timing(mode);
    ct::SstvTxOptions opt;
    opt.lines = 20;
    opt.tail_silence_s = 8.0 * m->line_ms / 1000.0;
    auto audio = ct::sstv_transmit(mode, ct::sstv_test_card(m->width, m->height), kRate, opt);
    ct::add_noise(audio, kRate, 30.0, 5);
    const auto s = summarise(decode(audio));
    const uint32_t per_line = std::string(mode) == "PD 90" ? 2 : 1;
    ASSERT_EQ(s.dones.size(), 1u);
    EXPECT_EQ(s.dones[0].rows, (20 + 1) * per_line);
    EXPECT_EQ(s.rows.size(), (20 + 1) * per_line);
  }
}

// At 10 dB most line syncs drown: the lines run on at the mode's period and the picture arrives
// whole and recognisable. Scottie's lines are placed after its extra starting sync or without it,
// whichever the transmitter did, though no sync edge is ever found (one placed wrong throughout
// scores about 80). The noise of seed 15 breaks the 1200 Hz run from Martin's VIS stop bit into
// its first sync 3 ms before the line starts; taken for a sync edge, that put every line 3 ms
// early (38).
TEST(SstvDecode, WeakPicturesArriveAtFullHeight) {
  struct Case {
    const char* mode;
    uint32_t seed;
    double max_error;  // measured 11.8, 26.7, 14.9, 12.4, 18.0 and 11.5 (a lost picture is about 250)
    bool scottie_start_sync = true;
  };
  const std::vector<Case> cases{{"Martin 1", 70, 25.0},  {"Robot 36", 71, 45.0},
                                {"PD 90", 72, 30.0},     {"Scottie 1", 73, 30.0},
                                {"Scottie 2", 74, 30.0, false},
                                {"Martin 1", 15, 25.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " seed " + std::to_string(c.seed));
    const auto* m = ct::sstv_mode_timing(c.mode);
    const auto card = ct::sstv_test_card(m->width, m->height);
    ct::SstvTxOptions opt;
    opt.scottie_start_sync = c.scottie_start_sync;
    auto audio = ct::sstv_transmit(c.mode, card, kRate, opt);
    ct::add_noise(audio, kRate, 10.0, c.seed);
    const auto s = summarise(decode(audio));
    maybe_dump(s, card, std::string(c.mode) + "_10dB");
    ASSERT_EQ(s.dones.size(), 1u);
    EXPECT_EQ(s.dones[0].rows, m->height);
    EXPECT_EQ(s.rows.size(), m->height);
    const double error = mean_error(s, card);
    EXPECT_LT(error, c.max_error);
  }
}

// Robot 36 (rows in pairs), PD (two rows per line), a code heard only by tone energy at 10 dB and
// a transmission cut short give the same events however the audio is cut.
TEST(SstvDecode, BlockSizeDoesNotChangeTheEvents) {
  struct Case {
    const char* mode;
    uint32_t lines;
    double snr_db;
    double tail_s;
  };
  const std::vector<Case> cases{
      {"Robot 36", 12, 30.0, 1.0}, {"PD 90", 4, 30.0, 1.0}, {"Martin 2", 4, 10.0, 0.5}, {"Scottie 2", 3, 30.0, 2.5}};
  uint32_t seed = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto* timing = ct::sstv_mode_timing(c.mode);
    ASSERT_NE(timing, nullptr);
    ct::SstvTxOptions opt;
    opt.lines = c.lines;
    opt.tail_silence_s = c.tail_s;
    auto audio = ct::sstv_transmit(c.mode, ct::sstv_test_card(timing->width, timing->height), kRate, opt);
    ct::add_noise(audio, kRate, c.snr_db, seed++);
    const auto whole = decode(audio, audio.size());
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.front(), (SstvEvent{SstvEvent::Start{c.mode, timing->width, timing->height}}));
    for (std::size_t block : {1u, 7u, 512u, 1024u, 4096u}) {
      SCOPED_TRACE(block);
      EXPECT_EQ(decode(audio, block), whole);
    }
  }
}

TEST(SstvDecode, TwoPicturesInARow) {
  ct::SstvTxOptions opt;
  opt.lines = 10;
  opt.tail_silence_s = 3.0;
  auto audio = ct::sstv_transmit("Martin 2", ct::sstv_test_card(320, 256), kRate, opt);
  const auto second = ct::sstv_transmit("Scottie 2", ct::sstv_test_card(320, 256), kRate);
  audio.insert(audio.end(), second.begin(), second.end());
  // Noise rather than silence in the gap: digital silence right where a sync is due looks like one.
  ct::add_noise(audio, kRate, 30.0, 0.125, 4);
  const auto s = summarise(decode(audio));
  ASSERT_EQ(s.starts.size(), 2u);
  EXPECT_EQ(s.starts[1].mode, "Scottie 2");
  ASSERT_EQ(s.dones.size(), 2u);
  EXPECT_EQ(s.dones[0].rows, 11u);
  EXPECT_EQ(s.dones[1].rows, 256u);
}

namespace {

// The events of each picture, from its Start on.
std::vector<std::vector<SstvEvent>> by_picture(const std::vector<SstvEvent>& events) {
  std::vector<std::vector<SstvEvent>> pictures;
  for (const auto& e : events) {
    if (e.as<SstvEvent::Start>() || pictures.empty()) pictures.emplace_back();
    pictures.back().push_back(e);
  }
  return pictures;
}

}  // namespace

// A transmission that starts while a picture is being received (right after its last line, or
// cutting into it) ends that picture as it stands and is received whole. The rows of the old
// picture decoded from the new leader and VIS code, until the code has been heard, stay in it.
TEST(SstvDecode, ANewVisCodeEndsThePictureBeingReceived) {
  struct Case {
    const char* first;
    uint32_t lines;  // of the first picture sent (0: all)
    const char* second;
    double snr_db;
  };
  const std::vector<Case> cases{{"Martin 2", 0, "Scottie 2", 10.0},
                                {"Martin 1", 40, "PD 90", 10.0},
                                {"Scottie 1", 30, "Robot 36", 30.0}};
  uint32_t seed = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    const auto* a = ct::sstv_mode_timing(c.first);
    const auto* b = ct::sstv_mode_timing(c.second);
    const auto card_a = ct::sstv_test_card(a->width, a->height);
    const auto card_b = ct::sstv_test_card(b->width, b->height);
    ct::SstvTxOptions first;
    first.lines = c.lines;
    first.tail_silence_s = 0.0;
    ct::SstvTxOptions second;
    second.lead_silence_s = 0.0;
    auto audio = ct::sstv_transmit(c.first, card_a, kRate, first);
    const auto more = ct::sstv_transmit(c.second, card_b, kRate, second);
    audio.insert(audio.end(), more.begin(), more.end());
    ct::add_noise(audio, kRate, c.snr_db, 0.125, seed++);

    const auto pictures = by_picture(decode(audio));
    ASSERT_EQ(pictures.size(), 2u);
    const auto old_one = summarise(pictures[0]);
    const auto new_one = summarise(pictures[1]);
    ASSERT_EQ(old_one.starts.size(), 1u);
    EXPECT_EQ(old_one.starts[0].mode, c.first);
    ASSERT_EQ(old_one.dones.size(), 1u);
    const uint32_t sent = c.lines ? c.lines : a->height;
    // At most the 1.25 s from the new leader to the code's hand-out in extra lines.
    const auto extra = static_cast<uint32_t>(std::ceil(1250.0 / a->line_ms));
    EXPECT_GE(old_one.dones[0].rows, sent);
    EXPECT_LE(old_one.dones[0].rows, std::min(sent + extra, a->height));
    ct::RgbImage top = card_a;
    top.height = sent;
    top.rgb.resize(3 * std::size_t(top.width) * sent);
    EXPECT_LT(mean_error(old_one, top), 30.0);

    ASSERT_EQ(new_one.starts.size(), 1u);
    EXPECT_EQ(new_one.starts[0], (SstvEvent::Start{std::string(c.second), b->width, b->height}));
    ASSERT_EQ(new_one.dones.size(), 1u);
    EXPECT_EQ(new_one.dones[0].rows, b->height);
    EXPECT_LT(mean_error(new_one, card_b), 35.0);
  }
}

// While a picture is being received, a code counts only after the whole header: a leader and
// code without the first leader and the break before them do not cut in.
TEST(SstvDecode, ACodeWithoutTheWholeHeaderDoesNotCutIn) {
  ct::SstvTxOptions first;
  first.lines = 20;
  first.tail_silence_s = 0.0;
  auto audio = ct::sstv_transmit("Martin 2", ct::sstv_test_card(320, 256), kRate, first);
  ct::SstvTxOptions second;
  second.lead_silence_s = 0.0;
  second.lines = 10;
  const auto more = ct::sstv_transmit("Scottie 2", ct::sstv_test_card(320, 256), kRate, second);
  const auto header_cut = static_cast<std::ptrdiff_t>(0.310 * kRate);  // first leader and break
  audio.insert(audio.end(), more.begin() + header_cut, more.end());
  ct::add_noise(audio, kRate, 30.0, 0.125, 85);
  const auto s = summarise(decode(audio));
  ASSERT_EQ(s.starts.size(), 1u);
  EXPECT_EQ(s.starts[0].mode, "Martin 2");
}

// Mid grey is sent at the leader's 1900 Hz, and each line's sync then looks like the header's
// break: a grey picture must not restart itself.
TEST(SstvDecode, LeaderToneInThePictureStartsNoNewOne) {
  uint32_t seed = 90;
  for (const char* mode : {"Martin 1", "Scottie 2", "PD 90"}) {
    SCOPED_TRACE(mode);
    const auto* m = ct::sstv_mode_timing(mode);
    auto audio = ct::sstv_transmit(mode, solid(m->width, m->height, 128, 128, 128), kRate);
    ct::add_noise(audio, kRate, 10.0, seed++);
    const auto s = summarise(decode(audio));
    EXPECT_EQ(s.starts.size(), 1u);
    ASSERT_EQ(s.dones.size(), 1u);
    EXPECT_EQ(s.dones[0].rows, m->height);
  }
}

// At 10 dB the frequency track never stays in the leader band for 200 ms; the tone energy of the
// leader and the VIS bits still names the mode. (Ten minutes of noise: the benchmark.)
TEST(SstvDecode, EveryModeStartsAtTenDb) {
  uint32_t seed = 40;
  for (const auto& m : ct::sstv_mode_timings()) {
    SCOPED_TRACE(std::string(m.name));
    ct::SstvTxOptions opt;
    opt.lines = 4;
    opt.tail_silence_s = 0.0;
    auto audio = ct::sstv_transmit(m.name, ct::sstv_test_card(m.width, m.height), kRate, opt);
    ct::add_noise(audio, kRate, 10.0, seed++);
    const auto s = summarise(decode(audio));
    ASSERT_EQ(s.starts.size(), 1u);
    EXPECT_EQ(s.starts[0], (SstvEvent::Start{std::string(m.name), m.width, m.height}));
  }
}

TEST(SstvDecode, NoiseStartsNothing) {
  sstv::Sstv rx(static_cast<uint32_t>(kRate));
  for (uint32_t minute = 0; minute < 3; ++minute) {
    std::vector<float> noise(static_cast<std::size_t>(60 * kRate), 0.0f);
    ct::add_noise(noise, kRate, 0.0, 0.125, 500 + minute);
    EXPECT_TRUE(ct::push_in_blocks(rx, noise, 4096).empty()) << "minute " << minute;
  }
}

// What a clean or strong signal decodes to must not move when the detection of weak ones changes:
// every event of each mode, hashed, against the values the decoder gave before weak-signal
// detection existed.
namespace {

uint64_t fnv1a(uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint64_t events_hash(const std::vector<SstvEvent>& events) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& e : events) {
    if (auto* st = e.as<SstvEvent::Start>()) {
      h = fnv1a(h, st->mode.data(), st->mode.size());
      h = fnv1a(h, &st->width, sizeof st->width);
    }
    if (auto* l = e.as<SstvEvent::Line>()) {
      h = fnv1a(h, &l->y, sizeof l->y);
      h = fnv1a(h, l->rgb.data(), l->rgb.size());
    }
    if (auto* d = e.as<SstvEvent::Done>()) h = fnv1a(h, &d->rows, sizeof d->rows);
  }
  return h;
}

}  // namespace

TEST(SstvDecode, CleanAndStrongPicturesAreUnchanged) {
  const std::map<std::string, std::pair<uint64_t, uint64_t>> want{  // mode -> (clean, 30 dB)
      {"Martin 1", {0x5e743c0bb2deb21bull, 0x108cd86ec47acd95ull}},
      {"Martin 2", {0xd96989d06dd14488ull, 0x615b10051a54fbd7ull}},
      {"Scottie 1", {0x0e8bdc9662065896ull, 0xb094147668e91349ull}},
      {"Scottie 2", {0x8d7db0b0f703d958ull, 0x73b767a6b0014697ull}},
      {"Scottie DX", {0xaa1d81bb2befa0b9ull, 0x7980bd861706a166ull}},
      {"Robot 36", {0xc55286e1b67c47a0ull, 0x7c9f6bc58e8f8d05ull}},
      {"PD 90", {0x8997afcfaa7d56c6ull, 0x5238a1521318f40eull}},
      {"PD 120", {0x75da3f626187c0e3ull, 0x65a3ab83b8840913ull}},
      {"PD 180", {0xcac75a1bb2bb0849ull, 0xedb5ebeef57a3ba2ull}}};
  uint32_t seed = 100;
  for (const auto& m : ct::sstv_mode_timings()) {
    const auto card = ct::sstv_test_card(m.width, m.height);
    const auto clean = ct::sstv_transmit(m.name, card, kRate);
    auto strong = clean;
    ct::add_noise(strong, kRate, 30.0, seed++);
    const uint64_t a = events_hash(decode(clean)), b = events_hash(decode(strong));
    const auto& [clean_hash, strong_hash] = want.at(std::string(m.name));
    EXPECT_EQ(a, clean_hash) << m.name << " clean";
    EXPECT_EQ(b, strong_hash) << m.name << " at 30 dB";
  }
}

// A picture starts at every usable rate. Other rates are refused by create(); a decoder built for
// one anyway takes its audio and decodes nothing.
TEST(SstvDecode, SampleRates) {
  ct::SstvTxOptions opt;
  opt.lines = 2;
  for (const auto& [rate, usable] : ct::kDecoderRates) {
    SCOPED_TRACE(rate);
    auto created = sstv::Sstv::create(rate);
    ASSERT_EQ(created.has_value(), usable);
    if (!usable) {
      EXPECT_EQ(created.error(),
                "SSTV decoding needs a sample rate from 6000 to 192000 Hz, not " + std::to_string(rate) + " Hz");
      std::vector<float> noise(4096, 0.0f);
      ct::add_noise(noise, kRate, 0.0, 0.01, 3);
      sstv::Sstv rx(rate);
      EXPECT_TRUE(rx.push(noise).empty());
      continue;
    }
    const auto audio = ct::sstv_transmit("Robot 36", ct::sstv_test_card(320, 240), rate, opt);
    const auto s = summarise(ct::push_in_blocks(*created, audio, 1024));
    ASSERT_EQ(s.starts.size(), 1u);
    EXPECT_EQ(s.starts[0], (SstvEvent::Start{"Robot 36", 320, 240}));
    EXPECT_EQ(s.rows.size(), 2u);
  }
}
