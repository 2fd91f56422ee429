#include "corvid/classify/classifier.hpp"
#include "corvid/dsp/window.hpp"
#include "corvid/rxbench/files.hpp"
#include "corvid/testing/digi_signals.hpp"
#include "corvid/testing/fixture_audio.hpp"
#include "corvid/testing/mode_signals.hpp"
#include "corvid/testing/pictures.hpp"
#include "corvid/testing/signal.hpp"
#include "corvid/util/clock.hpp"

#include "analysis.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvid::classify {
namespace {

// ---------------------------------------------------------------------------------------------
// Classifier

constexpr uint32_t kRate = 12000;
constexpr double kBin = kRate / 1024.0;       // spectrogram bin, Hz
constexpr double kFrameRate = kRate / 128.0;  // spectrogram frames per second
constexpr double kStart = 1765800000.0;       // a whole number of WSPR cycles and FT8/FT4 slots

Classifier make(uint32_t rate, std::shared_ptr<util::ManualClock> clock) {
  auto made = Classifier::create(rate, std::move(clock));
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// A classifier on a hand-driven clock: audio goes in 100 ms blocks, the clock moves with it, and
// a detection is asked for after every block, as the audio chain does.
struct Feeder {
  explicit Feeder(uint32_t audio_rate = kRate) : rate(audio_rate) {}

  uint32_t rate;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(kStart);
  Classifier classifier = make(rate, clock);
  std::vector<Detection> detections;
  std::vector<double> times;  // seconds since the start, of each detection

  void feed(std::span<const float> audio, std::string_view mode = "usb", int32_t lo = 300,
            int32_t hi = 2700) {
    const std::size_t block = rate / 10;
    for (std::size_t i = 0; i < audio.size(); i += block) {
      const auto part = audio.subspan(i, std::min(block, audio.size() - i));
      clock->advance_seconds(double(part.size()) / rate);
      classifier.push(part);
      if (auto d = classifier.maybe_run(mode, lo, hi)) {
        detections.push_back(*d);
        times.push_back(clock->unix_seconds() - kStart);
      }
    }
  }
};

std::vector<float> silence(double seconds) {
  return std::vector<float>(std::size_t(seconds * kRate));
}

std::vector<float> steady_tone(double freq, double seconds, double amplitude) {
  std::vector<float> out;
  double phase = 0.0;
  testing::append_tone(out, kRate, freq, seconds, amplitude, phase);
  return out;
}

std::vector<float> with_noise(std::vector<float> audio, double snr_db, uint32_t seed = 11) {
  testing::add_noise(audio, kRate, snr_db, seed);
  return audio;
}

std::vector<float> white_noise(double seconds, double power, uint32_t seed) {
  auto audio = silence(seconds);
  testing::add_noise(audio, kRate, 0.0, power * 2500.0 / (kRate / 2.0), seed);
  return audio;
}

// The components of the last two seconds, for checks and for failure messages.
struct Analysis {
  detail::Floor floor;
  std::vector<detail::Comp> comps;
};
Analysis analyse(std::span<const float> audio, double low = 300, double high = 2700) {
  const auto window = dsp::blackman_window(1024);
  const auto spec =
      detail::spectrogram(audio.last(std::min<std::size_t>(audio.size(), 2 * kRate)), window);
  const auto band = detail::band_bins(low, high, kBin);
  Analysis a;
  a.floor = detail::noise_floor(spec.mean_db, band);
  a.comps = detail::components(spec, audio.last(std::min<std::size_t>(audio.size(), 2 * kRate)),
                               band, a.floor, kBin);
  return a;
}

std::string describe(std::span<const float> audio, double low = 300, double high = 2700) {
  const auto a = analyse(audio, low, high);
  std::string out =
      fmt::format("floor {:.1f} dB, threshold {:.1f} dB\n", a.floor.floor, a.floor.threshold);
  for (const auto& c : a.comps) {
    out += fmt::format(
        "  {:7.1f} Hz width {:2} level {:6.1f} floor {:6.1f} transitions {:3} duty {:.2f} psk "
        "{:5.1f}\n",
        c.freq, c.width, c.level, c.floor, c.transitions, c.duty, c.psk);
  }
  return out;
}

std::string text(const Detection& d) { return util::to_text(to_json(d)); }

TEST(Classifier, RunsOnlyOnAFullWindowAndAtMostOncePerSecond) {
  Feeder f;
  f.feed(silence(1.9));
  EXPECT_TRUE(f.detections.empty()) << "window not filled yet";
  f.feed(silence(0.1));
  ASSERT_EQ(f.detections.size(), 1u) << "two seconds in, one second after creation";

  EXPECT_FALSE(f.classifier.maybe_run("usb", 300, 2700)) << "immediately again";
  f.clock->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(f.classifier.maybe_run("usb", 300, 2700)) << "999 ms later";
  f.clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(f.classifier.maybe_run("usb", 300, 2700)) << "1000 ms later";

  // The first analysis also waits a second after creation even when the window filled faster.
  auto clock = std::make_shared<util::ManualClock>(kStart);
  Classifier quick = make(kRate, clock);
  const auto two_seconds = silence(2.0);
  quick.push(two_seconds);
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(quick.maybe_run("usb", 300, 2700));
  clock->advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(quick.maybe_run("usb", 300, 2700));
}

TEST(Classifier, ResetEmptiesWindowAndHistoryButKeepsTheSpacing) {
  Feeder f;
  f.feed(steady_tone(1000, 3.0, 0.3));
  ASSERT_FALSE(f.detections.empty());
  EXPECT_EQ(f.classifier.power_history().size(), 30u);

  f.classifier.reset();
  EXPECT_TRUE(f.classifier.power_history().empty());
  EXPECT_FALSE(f.classifier.maybe_run("usb", 300, 2700)) << "window no longer filled";

  // The 3 s before left the write position in the middle of the window; after the reset it takes
  // two full seconds again before the window counts as filled.
  const auto other = with_noise(steady_tone(2000, 2.0, 0.3), 30);
  f.classifier.push(std::span(other).first(kRate * 19 / 10));
  f.clock->advance_seconds(1.0);
  EXPECT_FALSE(f.classifier.maybe_run("usb", 300, 2700)) << "1.9 s after the reset";
  f.classifier.push(std::span(other).subspan(kRate * 19 / 10));
  auto d = f.classifier.maybe_run("usb", 300, 2700);
  ASSERT_TRUE(d.has_value()) << "a second has passed since the last analysis";
  EXPECT_EQ(d->mode, "carrier");
  EXPECT_NEAR(d->freq_hz, 2000, kBin / 2);

  // Spacing: the last analysis time survives a reset.
  f.classifier.reset();
  f.classifier.push(silence(2.0));
  f.clock->advance_seconds(0.5);
  EXPECT_FALSE(f.classifier.maybe_run("usb", 300, 2700));
}

TEST(Classifier, PowerHistoryStampsWallTimeEvery100MsAndKeeps16Seconds) {
  Feeder f;
  f.feed(steady_tone(1000, 20.0, 0.1));
  const auto& h = f.classifier.power_history();
  ASSERT_EQ(h.size(), 160u);
  EXPECT_NEAR(h.back().first, kStart + 20.0, 1e-6);
  EXPECT_NEAR(h.front().first, kStart + 4.1, 1e-6);
  // A sine of amplitude 0.1 has a mean power of 0.005, -23 dB.
  EXPECT_NEAR(h.back().second, 10.0 * std::log10(0.005), 0.05);

  // Blocks that do not line up with 100 ms still give one level per 1200 samples.
  Classifier odd = make(kRate, std::make_shared<util::ManualClock>(kStart));
  const auto audio = silence(1.0);
  for (std::size_t i = 0; i < audio.size(); i += 700) {
    odd.push(std::span(audio).subspan(i, std::min<std::size_t>(700, audio.size() - i)));
  }
  EXPECT_EQ(odd.power_history().size(), 10u);
  EXPECT_NEAR(odd.power_history().front().second, -120.0f, 1e-3);
}

TEST(Classifier, AnalysisBandFollowsTheFilterEdges) {
  struct Case {
    int32_t lo, hi, low, high;
  };
  const Case cases[] = {
      {300, 2700, 300, 2700},
      {-2700, -300, 300, 2700},
      {-5000, 5000, 50, 3000},
      {0, 0, 0, 300},
      {200, 3500, 200, 3000},
      {-3500, -100, 100, 3000},
      {2900, 3000, 2800, 3000},
      {-10, 20, 50, 300},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 50, 3000},
  };
  for (const auto& c : cases) {
    const auto band = detail::analysis_band(c.lo, c.hi);
    EXPECT_EQ(band.low, c.low) << c.lo << " ... " << c.hi;
    EXPECT_EQ(band.high, c.high) << c.lo << " ... " << c.hi;
  }

  // The band decides what is seen: a carrier at 2900 Hz lies outside a 300 ... 2700 Hz filter but
  // inside the 50 ... 3000 Hz band of a double-sideband one, and in the lower-sideband mirror.
  const auto audio = with_noise(steady_tone(2900, 3.0, 0.2), 30);
  Feeder usb, am, lsb;
  usb.feed(audio, "usb", 300, 2700);
  am.feed(audio, "usb", -5000, 5000);
  lsb.feed(audio, "lsb", -3000, -300);
  ASSERT_FALSE(usb.detections.empty());
  EXPECT_EQ(usb.detections.back().mode, "noise");
  ASSERT_FALSE(am.detections.empty());
  EXPECT_EQ(am.detections.back().mode, "carrier");
  EXPECT_NEAR(am.detections.back().freq_hz, 2900, kBin / 2);
  EXPECT_EQ(lsb.detections.back().mode, "carrier");
}

TEST(Classifier, BinRangeOfTheBand) {
  struct Case {
    double low, high;
    std::size_t lo, hi;
  };
  const Case cases[] = {
      {300, 2700, 25, 231},   {50, 3000, 4, 256 - 1}, {0, 300, 4, 26},      {0, 10, 4, 6},
      {5000, 5000, 252, 255}, {2990, 3000, 252, 255}, {1000, 1010, 85, 87},
  };
  for (const auto& c : cases) {
    const auto r = detail::band_bins(c.low, c.high, kBin);
    EXPECT_EQ(r.lo, c.lo) << c.low << " ... " << c.high;
    EXPECT_EQ(r.hi, c.hi) << c.low << " ... " << c.high;
  }
  // At a low rate the first bin is bin 1, never the DC bin.
  EXPECT_EQ(detail::band_bins(0, 300, 1000.0 / 1024).lo, 51u);
  EXPECT_EQ(detail::band_bins(0, 300, 100.0).lo, 1u);
}

TEST(Classifier, SplitRunKeepsPeaksSeparatedByADeepDip) {
  // A flat 0 dB background with bumps drawn in; threshold -10 dB, so peaks need > -7 dB.
  auto spectrum = [](std::initializer_list<std::pair<std::size_t, double>> bins) {
    std::vector<double> s(256, -30.0);
    for (auto [k, v] : bins) s[k] = v;
    return s;
  };
  using Segs = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::vector<double> s;
    std::size_t start, end;
    Segs want;
  };
  const Case cases[] = {
      {"deep dip splits at its first minimum",
       spectrum({{10, 0}, {11, 10}, {12, -3}, {13, -9}, {14, -9}, {15, 5}, {16, 0}}), 10, 16,
       Segs{{10, 13}, {14, 16}}},
      {"shallow dip merges", spectrum({{10, 0}, {11, 10}, {12, 2}, {13, 8}, {14, 0}}), 10, 14,
       Segs{{10, 14}}},
      // The dip must go more than 10 dB below the weaker peak: exactly 10 dB merges.
      {"dip of exactly 10 dB merges", spectrum({{10, 20}, {11, -5}, {12, 5}, {13, -9}}), 10, 13,
       Segs{{10, 13}}},
      // The weak middle peak is a ripple on the strong left one; the right one stands apart, so the
      // cut goes at the deepest bin between the two survivors.
      {"ripple merges, third peak splits",
       spectrum({{20, 30}, {21, 22}, {22, 24}, {23, -8}, {24, 1}, {25, 15}, {26, 0}}), 20, 26,
       Segs{{20, 23}, {24, 26}}},
      {"peak below threshold plus 3 dB is no peak",
       spectrum({{30, 10}, {31, -9}, {32, -8}, {33, -9}}), 30, 33, Segs{{30, 33}}},
      {"run edge at the top of the spectrum",
       spectrum({{250, 10}, {251, -9}, {252, -9}, {253, -9}, {254, 0}, {255, 20}}), 250, 255,
       Segs{{250, 251}, {252, 255}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::split_run(c.s, c.start, c.end, -10.0), c.want) << c.name;
  }
}

TEST(Classifier, ComponentsSplitMergeAndDropWeakOnes) {
  struct Case {
    const char* name;
    std::vector<double> freqs;
    std::vector<double> amplitudes;
    std::vector<double> want_freqs;
  };
  const Case cases[] = {
      {"two tones 170 Hz apart stand apart", {1000, 1170}, {0.2, 0.1}, {1000, 1170}},
      {"two tones 25 Hz apart merge", {1000, 1025}, {0.2, 0.2}, {1012.5}},
      {"a tone 35 dB below the strongest is dropped", {800, 1600}, {0.3, 0.3 * 0.0178}, {800}},
      {"a tone 25 dB below the strongest stays", {800, 1600}, {0.3, 0.3 * 0.056}, {800, 1600}},
  };
  for (const auto& c : cases) {
    std::vector<float> audio(2 * kRate);
    for (std::size_t i = 0; i < c.freqs.size(); ++i) {
      testing::mix_into(audio, steady_tone(c.freqs[i], 2.0, c.amplitudes[i]));
    }
    testing::add_noise(audio, kRate, 40.0, 0.02, 3);  // noise 40 dB under the strong tone's power
    const auto a = analyse(audio);
    ASSERT_EQ(a.comps.size(), c.want_freqs.size()) << c.name << "\n" << describe(audio);
    for (std::size_t i = 0; i < a.comps.size(); ++i) {
      EXPECT_NEAR(a.comps[i].freq, c.want_freqs[i], 3.0) << c.name;
      EXPECT_EQ(a.comps[i].transitions, 0u) << c.name;
    }
  }
}

TEST(Classifier, ComponentFeaturesOfKeyedAndSteadyTones) {
  const auto steady = with_noise(steady_tone(1500, 2.0, 0.2), 25);
  auto a = analyse(steady);
  ASSERT_EQ(a.comps.size(), 1u) << describe(steady);
  EXPECT_NEAR(a.comps[0].freq, 1500, 2.0);
  EXPECT_LE(a.comps[0].width, 5u);
  EXPECT_LT(a.comps[0].level - a.comps[0].floor, 1.0f);
  EXPECT_EQ(a.comps[0].envelope.size(), 180u);

  // Half a second on, half off: four transitions in two seconds, duty one half.
  std::vector<float> keyed;
  for (int i = 0; i < 4; ++i) {
    const auto on = steady_tone(1500, 0.5, i % 2 == 0 ? 0.2 : 0.0);
    keyed.insert(keyed.end(), on.begin(), on.end());
  }
  keyed = with_noise(keyed, 25);
  a = analyse(keyed);
  ASSERT_EQ(a.comps.size(), 1u) << describe(keyed);
  EXPECT_EQ(a.comps[0].transitions, 3u) << "on at the start, then off, on, off";
  EXPECT_NEAR(a.comps[0].duty, 0.5, 0.1);
  EXPECT_GT(a.comps[0].level - a.comps[0].floor, 20.0f);
}

TEST(Classifier, ModSpectrum) {
  // A 10-cycle sine over 256 values peaks in bin 10; the mean is removed first.
  std::vector<double> x(256);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 5.0 + std::sin(2.0 * std::numbers::pi * 10.0 * double(i) / 256.0);
  const auto ms = detail::mod_spectrum(x);
  EXPECT_EQ(std::max_element(ms.begin(), ms.end()) - ms.begin(), 10);
  EXPECT_LT(ms[0], 1e-3f * ms[10]);
  // Only the first 256 values count; short and constant inputs give nothing.
  x.resize(1000, 1e9);
  const auto shifted = detail::mod_spectrum(x);
  EXPECT_EQ(std::max_element(shifted.begin(), shifted.end()) - shifted.begin(), 0)
      << "the huge tail moves the mean, which shows at DC";
  for (std::size_t len : {0u, 1u, 3u}) {
    const auto flat = detail::mod_spectrum(std::vector<double>(len, 2.0));
    for (float v : flat) EXPECT_EQ(v, 0.0f) << len;
  }
}

TEST(Classifier, DetectionJson) {
  EXPECT_EQ(text({"rtty", 0.85f, 2210.5f, 117.1875f, 1}),
            R"({"conf":0.85,"count":1,"freq_hz":2210.5,"mode":"rtty","width_hz":117.1875})");
  EXPECT_EQ(text({"noise", 0.9f, 0.0f, 0.0f, 0}),
            R"({"conf":0.9,"count":0,"freq_hz":0.0,"mode":"noise","width_hz":0.0})");
}

// One case of the mode decision: audio fed for four seconds, the last detection checked.
struct DecisionCase {
  const char* name;
  std::vector<float> audio;
  const char* rx_mode;
  int32_t lo, hi;
  const char* want;
  float conf;
  std::optional<uint32_t> count = std::nullopt;
  std::optional<double> freq = std::nullopt;
};

void check(const DecisionCase& c) {
  Feeder f;
  f.feed(c.audio, c.rx_mode, c.lo, c.hi);
  ASSERT_FALSE(f.detections.empty()) << c.name;
  const Detection& d = f.detections.back();
  const auto band = detail::analysis_band(c.lo, c.hi);
  EXPECT_EQ(d.mode, c.want) << c.name << ": " << text(d) << "\n"
                            << describe(c.audio, band.low, band.high);
  EXPECT_FLOAT_EQ(d.conf, c.conf) << c.name;
  if (c.count) {
    EXPECT_EQ(d.count, *c.count) << c.name;
  }
  if (c.freq) {
    EXPECT_NEAR(d.freq_hz, *c.freq, 8.0) << c.name;
  }
}

TEST(Classifier, DecidesTheModeOfKeyboardAndNarrowSignals) {
  const double wspr_symbol = 8192.0 / 12000.0, wspr_spacing = 12000.0 / 8192.0;
  const std::vector<int> hop1{0, 1, 0, 1, 0, 1, 0, 1}, hop4{0, 0, 0, 4, 0, 4, 0, 4};
  const DecisionCase cases[] = {
      {"silence", silence(4), "usb", 300, 2700, "noise", 0.9f, 0u, 0.0},
      {"white noise", white_noise(4, 0.01, 12), "usb", 300, 2700, "noise", 0.9f, 0u},
      {"keyed tone", with_noise(testing::morse_like(kRate, 700, 4, 20, 0.3, 1), 15), "usb", 300,
       2700, "cw", 0.8f, 1u, 700.0},
      {"slow keyed tone", with_noise(testing::morse_like(kRate, 1200, 4, 12, 0.3, 2), 10), "usb",
       300, 2700, "cw", 0.8f, 1u, 1200.0},
      {"170 Hz FSK", with_noise(testing::fsk_like(kRate, 2125, 170, 45.45, 4, 0.3, 3), 15), "usb",
       300, 2700, "rtty", 0.85f, 1u},
      {"850 Hz FSK", with_noise(testing::fsk_like(kRate, 1000, 850, 50, 4, 0.3, 4), 15), "usb", 300,
       2700, "rtty", 0.85f, 1u},
      {"PSK31 idle", with_noise(testing::bpsk31_like(kRate, 1000, 4, 0.3, 5, 4.0), 15), "usb", 300,
       2700, "psk", 0.75f, 1u, 1000.0},
      {"steady carrier", with_noise(steady_tone(1000, 4, 0.3), 20), "usb", 300, 2700, "carrier",
       0.7f, 1u, 1000.0},
      {"carrier hopping one bin",
       with_noise(testing::mfsk(kRate, 1500, wspr_spacing, wspr_symbol, hop1, 0.3), 20), "usb", 300,
       2700, "wspr", 0.7f, 1u, 1500.0},
      {"carrier hopping four bins",
       with_noise(
           testing::mfsk(kRate, 1500 - 4 * wspr_spacing, wspr_spacing, wspr_symbol, hop4, 0.3), 20),
       "usb", 300, 2700, "wspr", 0.7f, 1u, 1500.0},
      {"one 8-FSK signal without slots",
       with_noise(testing::mfsk_random(kRate, 1200, 6.25, 8, 0.16, 25, 0.3, 6), 15), "usb", 300,
       2700, "digital", 0.4f, 1u, 1222.0},
  };
  for (const auto& c : cases) check(c);
}

TEST(Classifier, DecidesTheModeOfWideSignals) {
  auto speech = [](uint32_t seed) {
    return with_noise(testing::band_noise(kRate, 300, 1800, 4, true, 0.5, seed), 25);
  };
  // Steady wide audio: a dense chord. (Steady wide noise is a coin toss: the frame-power ripple of
  // noise itself falls half in the 2 ... 8 Hz syllable band.)
  auto program = [](uint32_t seed) {
    return with_noise(testing::tone_comb(kRate, 300, 1800, 23, 4, 0.5, seed), 25);
  };
  const DecisionCase cases[] = {
      {"speech in usb", speech(1), "usb", 300, 2700, "voice", 0.75f, 1u, 0.0},
      {"speech in lsb", speech(2), "lsb", -2700, -300, "voice", 0.75f, 1u},
      {"steady audio in usb", program(3), "usb", 300, 2700, "broadcast", 0.6f, 1u, 0.0},
      {"speech in am", speech(4), "am", -5000, 5000, "am", 0.8f, 1u},
      {"steady audio in sam", program(5), "sam", -5000, 5000, "am", 0.8f, 1u},
      {"steady audio in nbfm", program(6), "nbfm", -5000, 5000, "fm", 0.8f, 1u},
      {"speech in nfm", speech(7), "nfm", -4000, 4000, "fm", 0.8f, 1u},
      {"picture lines with sync", with_noise(testing::sstv_like(kRate, 4, 0.4, 8), 20), "usb", 300,
       2700, "sstv", 0.8f, 1u, 1900.0},
  };
  for (const auto& c : cases) check(c);
}

TEST(Classifier, SstvNeedsTheSyncAndTheUpperBandEdge) {
  const auto picture = with_noise(testing::sstv_like(kRate, 4, 0.4, 9), 20);
  Feeder narrow;
  narrow.feed(picture, "usb", 300, 2200);  // the band stops short of 2300 Hz
  ASSERT_FALSE(narrow.detections.empty());
  EXPECT_NE(narrow.detections.back().mode, "sstv");

  // Same picture band without sync pulses: a wide signal, but no SSTV.
  auto no_sync = with_noise(testing::band_noise(kRate, 1500, 2300, 4, false, 0.4, 10), 20);
  Feeder f;
  f.feed(no_sync);
  ASSERT_FALSE(f.detections.empty());
  EXPECT_EQ(f.detections.back().mode, "broadcast") << describe(no_sync);
}

// FT8/FT4-like traffic: several 8-FSK (or 4-FSK) signals in every slot, silence in the gaps.
std::vector<float> slotted(double seconds, double period, double tx_seconds, int tones,
                           double spacing, double symbol, int signals) {
  std::vector<float> audio(std::size_t(seconds * kRate));
  for (double slot = 0.0; slot < seconds; slot += period) {
    for (int s = 0; s < signals; ++s) {
      const auto tx = testing::mfsk_random(kRate, 700 + 400 * s, spacing, tones, symbol,
                                           int(tx_seconds / symbol), 0.1, uint32_t(slot * 10 + s));
      const auto at = std::size_t((slot + 0.5) * kRate);
      for (std::size_t i = 0; i < tx.size() && at + i < audio.size(); ++i) audio[at + i] += tx[i];
    }
  }
  testing::add_noise(audio, kRate, 12.0, 0.005 * signals, 21);
  return audio;
}

TEST(Classifier, SlotTimingTellsFt8AndFt4) {
  // Fed from a slot boundary; the last detection comes 12 s into the second FT8 slot (window in
  // the middle of the transmissions, history holding the previous gap).
  const auto ft8 = slotted(27.0, 15.0, 12.64, 8, 6.25, 0.16, 3);
  Feeder a;
  a.feed(ft8);
  ASSERT_FALSE(a.detections.empty());
  EXPECT_EQ(a.detections.back().mode, "ft8") << describe(ft8);
  EXPECT_FLOAT_EQ(a.detections.back().conf, 0.9f);
  EXPECT_EQ(a.detections.back().count, 3u);

  // FT4's gap before every other slot boundary is also FT8's gap, so this traffic shows both
  // patterns; FT4's sharper contrast has to win.
  const auto ft4 = slotted(19.0, 7.5, 5.04, 4, 20.833, 0.048, 3);
  Feeder b;
  b.feed(ft4);
  ASSERT_FALSE(b.detections.empty());
  EXPECT_EQ(b.detections.back().mode, "ft4") << describe(ft4);
  EXPECT_FLOAT_EQ(b.detections.back().conf, 0.85f);

  // The same FT8 traffic without a gap in the history is only "ft8" at low confidence.
  const auto endless = slotted(6.0, 100.0, 6.0, 8, 6.25, 0.16, 3);
  Feeder c;
  c.feed(endless);
  ASSERT_FALSE(c.detections.empty());
  EXPECT_EQ(c.detections.back().mode, "ft8") << describe(endless);
  EXPECT_FLOAT_EQ(c.detections.back().conf, 0.5f);
}

TEST(Classifier, WsprConfidenceFollowsTheTwoMinuteCycle) {
  const std::vector<int> hops{0, 2, 0, 2, 0, 2, 0, 2};
  auto audio =
      with_noise(testing::mfsk(kRate, 1500, 12000.0 / 8192, 8192.0 / 12000, hops, 0.3), 20);
  audio.resize(4 * kRate);  // the last analysis comes 4 s after the start
  struct Case {
    double start;  // wall time of the first sample, seconds into the cycle
    float conf;
  };
  for (const auto c : {Case{0.0, 0.7f}, Case{107.5, 0.7f}, Case{108.5, 0.4f}, Case{117.5, 0.4f}}) {
    Feeder f;
    f.clock->set_unix_seconds(kStart + c.start);
    f.feed(audio);
    ASSERT_FALSE(f.detections.empty());
    EXPECT_EQ(f.detections.back().mode, "wspr") << c.start;
    EXPECT_FLOAT_EQ(f.detections.back().conf, c.conf) << c.start;
  }
}

TEST(Classifier, HostileInputAndOddRates) {
  // Non-finite samples count as silence instead of poisoning the sorts and sums.
  std::vector<float> audio = steady_tone(1000, 3.0, 0.2);
  for (std::size_t i = 0; i < audio.size(); i += 97) {
    audio[i] =
        (i % 2) ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  }
  Feeder f;
  f.feed(audio);
  ASSERT_FALSE(f.detections.empty());
  for (const auto& [t, level] : f.classifier.power_history()) EXPECT_TRUE(std::isfinite(level));
  EXPECT_TRUE(std::isfinite(f.detections.back().freq_hz));

}

// A rate a server announces can be anything. Outside 512 ... 192000 Hz the classifier is refused
// before anything is allocated (two seconds at 2^32 - 1 Hz would be 34 GB); inside it, a tone is
// found at its frequency with bins and frames scaled to the rate.
TEST(Classifier, EveryRateIsRefusedOrWorks) {
  struct Case {
    uint32_t rate;
    bool works;
  };
  const Case cases[] = {{0, false},     {1, false},      {7, false},        {100, false},
                        {8000, true},   {12000, true},   {48000, true},     {192000, true},
                        {1000000, false}, {std::numeric_limits<uint32_t>::max(), false}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<util::ManualClock>(kStart);
    auto made = Classifier::create(c.rate, clock);
    ASSERT_EQ(made.has_value(), c.works) << c.rate;
    if (!c.works) {
      EXPECT_NE(made.error().find(fmt::format("{} Hz", c.rate)), std::string::npos) << made.error();
      continue;
    }
    EXPECT_EQ(made->rate(), c.rate);
    std::vector<float> tone;
    double phase = 0.0;
    testing::append_tone(tone, c.rate, 1000, 3.0, 0.3, phase);
    testing::add_noise(tone, c.rate, 20, 4);
    std::optional<Detection> d;
    const std::size_t block = c.rate / 10;
    for (std::size_t i = 0; i + block <= tone.size(); i += block) {
      clock->advance_seconds(0.1);
      made->push(std::span(tone).subspan(i, block));
      if (auto got = made->maybe_run("usb", 300, 2700)) d = got;
    }
    ASSERT_TRUE(d.has_value()) << c.rate;
    EXPECT_EQ(d->mode, "carrier") << c.rate << " " << text(*d);
    EXPECT_NEAR(d->freq_hz, 1000, c.rate / 1024.0 / 2) << c.rate;
    EXPECT_EQ(made->power_history().size(), 30u) << c.rate;
  }
}

std::vector<float> fixture(const std::string& name) {
  const auto bytes = rxbench::read_file(std::string(CORVID_FIXTURES_DIR) + "/classify/" + name);
  if (!bytes) return {};
  auto wav = rxbench::read_wav(*bytes);
  if (!wav || wav->rate != kRate) return {};
  return std::move(wav->samples);
}

// Signals from other generators than ours (testing/fixtures/classify/make.sh).
TEST(Classifier, RecognisesRecordingsOfOtherGenerators) {
  // wsjtx's ft8sim: three FT8 signals in one slot, played as two consecutive slots.
  const auto slot = fixture("ft8_three.wav");
  ASSERT_EQ(slot.size(), 15u * kRate);
  Feeder f;
  f.feed(slot);
  f.feed(slot);
  auto at = [&](double t) -> const Detection& {
    const auto it = std::find_if(f.times.begin(), f.times.end(),
                                 [&](double x) { return std::abs(x - t) < 0.05; });
    EXPECT_NE(it, f.times.end()) << t;
    return f.detections[std::size_t(it - f.times.begin())];
  };
  // First slot: the history has not seen a gap yet.
  EXPECT_EQ(text(at(12.0)), text({"ft8", 0.5f, at(12.0).freq_hz, at(12.0).width_hz, 3}));
  // Second slot: the gap at the end of the first one shows the slot timing.
  for (double t : {20.0, 24.0, 27.0}) {
    const Detection& d = at(t);
    EXPECT_EQ(d.mode, "ft8") << t << " " << text(d);
    EXPECT_FLOAT_EQ(d.conf, 0.9f) << t;
    EXPECT_EQ(d.count, 3u) << t;
  }

  // minimodem's RTTY, 45.45 baud, 170 Hz shift, at a modest SNR.
  auto rtty = fixture("rtty_170.wav");
  ASSERT_EQ(rtty.size(), 6u * kRate);
  testing::add_noise(rtty, kRate, 10.0, 31);
  Feeder r;
  r.feed(rtty);
  ASSERT_EQ(r.detections.size(), 5u);
  for (const auto& d : r.detections) {
    EXPECT_EQ(d.mode, "rtty") << text(d);
    EXPECT_FLOAT_EQ(d.conf, 0.85f);
    EXPECT_EQ(d.count, 1u);
    EXPECT_NEAR(d.freq_hz, 2125.0, 8.0);
  }
}

// The keyboard-mode decoders' own test signals (real Morse, ITA2 and Varicode text).
TEST(Classifier, RecognisesTheKeyboardModeGenerators) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    double from, to;  // detections in this span of seconds must all name the mode
    const char* want;
    float conf;
  };
  testing::CwSignal cw;
  cw.tone_hz = 700;
  cw.noise = testing::Noise{15.0, 41};
  testing::RttySignal rtty;
  rtty.noise = testing::Noise{15.0, 42};
  testing::Psk31Signal psk;
  psk.carrier_hz = 1500;
  psk.noise = testing::Noise{15.0, 43};
  const Case cases[] = {
      {"Morse", testing::cw_signal("CQ CQ DE K1ABC K1ABC K", kRate, cw), 2.0, 8.0, "cw", 0.8f},
      {"RTTY", testing::rtty_signal("CQ CQ CQ DE K1ABC K1ABC K1ABC PSE K", kRate, rtty), 3.0, 7.0,
       "rtty", 0.85f},
      {"PSK31 idle", testing::psk31_signal("CQ", kRate, psk), 2.0, 4.0, "psk", 0.75f},
  };
  for (const auto& c : cases) {
    Feeder f;
    f.feed(c.audio);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < f.detections.size(); ++i) {
      if (f.times[i] < c.from - 0.05 || f.times[i] > c.to + 0.05) continue;
      ++seen;
      EXPECT_EQ(f.detections[i].mode, c.want) << c.name << " at " << f.times[i] << " s";
      EXPECT_FLOAT_EQ(f.detections[i].conf, c.conf) << c.name;
      EXPECT_EQ(f.detections[i].count, 1u) << c.name;
    }
    EXPECT_EQ(seen, std::size_t(c.to - c.from) + 1) << c.name << ": signal shorter than expected";
  }
}

// Kinds that the plain decision rules missed on clear signals: sloped noise, PSK31 text, a single
// FT8 or FT4 signal, a crowded FT4 slot, and the SSTV modes whose lines last longer than half a second.
TEST(Classifier, RecognisesEachKindOnAClearSignal) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    uint32_t rate;
    int repeat;     // times the recording is played back to back
    double period;  // > 0: detections count only at phases from ... to of every period
    double from, to;
    const char* want;
  };
  // ft4sim_mult writes 6.048 s; a slot is 7.5 s, the rest is noise like that before the signal.
  auto ft4_slot = [](std::vector<float> audio) {
    const double power = testing::mean_power(std::span(audio).first(4800));
    std::vector<float> tail(std::size_t(7.5 * kRate) - audio.size());
    testing::add_noise(tail, kRate, 0.0, power * 2500.0 / (kRate / 2.0), 9);
    audio.insert(audio.end(), tail.begin(), tail.end());
    return audio;
  };
  auto sstv = [](const char* mode) {
    const auto* m = testing::sstv_mode_timing(mode);
    const auto picture = testing::ramp_picture(m->width, m->height);
    auto audio = testing::sstv_transmit(mode, picture, kRate);
    audio.resize(14 * kRate);
    return with_noise(std::move(audio), 30, 5);
  };
  testing::Psk31Signal psk;
  psk.carrier_hz = 1200;
  psk.lead_s = 0.5;
  psk.noise = testing::Noise{15.0, 4};
  const Case cases[] = {
      {"sox pink noise", testing::fixture_u8("classify/pink_noise_u8.wav"), kRate, 1, 0, 2, 4,
       "noise"},
      {"sox brown noise", testing::fixture_u8("classify/brown_noise_u8.wav"), kRate, 1, 0, 2, 4,
       "noise"},
      {"PSK31 text", testing::psk31_signal("CQ CQ CQ DE K1ABC K1ABC PSE K", kRate, psk), kRate, 1,
       0, 2, 8, "psk"},
      {"ft8sim, one signal at 0 dB", testing::fixture_u8("classify/ft8_one_u8.wav"), kRate, 2, 15,
       2.6, 13.1, "ft8"},
      {"ft4sim_mult, one signal at 0 dB", ft4_slot(testing::fixture_u8("classify/ft4_one_u8.wav")),
       kRate, 3, 7.5, 2.6, 5.4, "ft4"},
      {"ft4sim_mult, eight signals at -6 ... -14 dB",
       ft4_slot(testing::fixture_u8("classify/ft4_crowded_u8.wav")), kRate, 3, 7.5, 2.6, 5.4, "ft4"},
      {"PD 90", sstv("PD 90"), kRate, 1, 0, 4, 14, "sstv"},
      {"PD 120", sstv("PD 120"), kRate, 1, 0, 4, 14, "sstv"},
      {"PD 180", sstv("PD 180"), kRate, 1, 0, 4, 14, "sstv"},
      {"Scottie DX", sstv("Scottie DX"), kRate, 1, 0, 4, 14, "sstv"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.audio.empty()) << c.name << ": fixture missing";
    Feeder f(c.rate);
    for (int r = 0; r < c.repeat; ++r) f.feed(c.audio);
    std::size_t counted = 0;
    for (std::size_t i = 0; i < f.detections.size(); ++i) {
      // Slotted modes: the first period has seen no gap yet, so only later ones count.
      if (c.period > 0 && f.times[i] < c.period) continue;
      const double phase = c.period > 0 ? std::fmod(f.times[i], c.period) : f.times[i];
      if (phase < c.from - 0.05 || phase > c.to + 0.05) continue;
      ++counted;
      std::vector<float> played;
      for (int r = 0; r < c.repeat; ++r) played.insert(played.end(), c.audio.begin(), c.audio.end());
      const auto end = std::min(played.size(), std::size_t(std::llround(f.times[i] * c.rate)));
      EXPECT_EQ(f.detections[i].mode, c.want)
          << c.name << " at " << f.times[i] << " s: " << text(f.detections[i]) << "\n"
          << (c.rate == kRate ? describe(std::span(played).first(end)) : "");
    }
    EXPECT_GE(counted, 2u) << c.name;
  }
}

}  // namespace
}  // namespace corvid::classify
