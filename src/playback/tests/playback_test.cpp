/*
 * Pushes known signals through Shared and checks what comes out of the queue and the recording,
 * mostly at 12000 Hz. The cases cover volume, the bounds of queue and recording, mute, inactivity
 * and a late change of parameters; the last one measures the gain of a single Biquad.
 */
#include "corvid/playback/shared.hpp"

#include "corvid/testing/signal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace corvid::playback {
namespace {

// A sine in spite of the name: half amplitude and 0.01 rad per sample, about 19 Hz at 12000 Hz.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.01f * float(i)) * 0.5f;
  return v;
}

TEST(Shared, NeutralFiltersPassAudioTimesVolume) {
  Shared shared;
  Params p;
  p.volume = 0.5f;
  shared.set_params(p);
  shared.set_active(true);
  shared.set_latency_ms(1000);
  const auto in = ramp(1000);
  shared.push(12000, in);
  const auto out = shared.take(5000);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_FLOAT_EQ(out[i], 0.5f * in[i]);
  EXPECT_EQ(shared.rate(), 12000u);
}

TEST(Shared, QueueIsBoundedAboveTheLatency) {
  struct Case {
    std::size_t pushed;
    std::size_t left;
  };
  // The limit is (0.2 + 1.0) * 12000 = 14400 and the comparison is strict: exactly 14400 stay,
  // while one more cuts the queue to 0.2 * 12000 = 2400.
  for (const Case c : {Case{20000, 2400}, Case{14400, 14400}, Case{14401, 2400}}) {
    Shared shared;
    shared.set_active(true);
    shared.set_latency_ms(200);
    std::vector<float> in(c.pushed);
    // Each sample carries its index, so the last one out shows which end was cut.
    std::iota(in.begin(), in.end(), 0.0f);
    shared.push(12000, in);
    ASSERT_EQ(shared.queued(), c.left) << c.pushed;
    // The newest audio stays.
    const auto out = shared.take(c.left);
    EXPECT_EQ(out.back(), float(c.pushed - 1));
  }
}

TEST(Shared, MuteQueuesSilenceAndInactiveStillRecords) {
  Shared shared;
  Params p;
  p.mute = true;
  shared.set_params(p);
  shared.set_active(true);
  shared.push(12000, ramp(300));
  const auto silent = shared.take(1000);
  ASSERT_EQ(silent.size(), 300u);
  for (float x : silent) EXPECT_EQ(x, 0.0f);

  shared.set_active(false);
  shared.start_recording();
  shared.push(12000, ramp(300));
  EXPECT_EQ(shared.queued(), 0u);
  EXPECT_EQ(shared.stop_recording().size(), 300u);
}

TEST(Shared, TapKeepsAtMostAnHourPlusABlock) {
  Shared shared;
  shared.start_recording();
  const uint32_t rate = 100;  // small rate keeps the hour small
  std::vector<float> block(rate * 600);
  // Six blocks of 60000 samples make exactly 360000, which is still allowed; the ten that follow
  // tip it over.
  for (int i = 0; i < 6; ++i) shared.push(rate, block);
  shared.push(rate, std::vector<float>(10));
  // 3600 s + 10 samples exceeds the hour: one minute is dropped.
  EXPECT_EQ(shared.stop_recording().size(), rate * 3600 + 10 - rate * 60);
}

TEST(Shared, ParamChangesReachTheFiltersAtTheNextPush) {
  const auto in = ramp(2000);
  Shared shared;
  shared.set_active(true);
  shared.set_latency_ms(1000);
  shared.push(12000, in);
  EXPECT_NEAR(testing::mean_power(shared.take(100000)), testing::mean_power(in), 1e-9);

  Params bass;
  bass.bass_db = 12.0f;
  shared.set_params(bass);
  // The rate is that of the first push, so the shelf is built only because set_params marked the
  // filters as stale.
  shared.push(12000, in);
  // A 250 Hz shelf with +12 dB raises the power of this low-frequency signal.
  EXPECT_GT(testing::mean_power(shared.take(100000)), 2.0 * testing::mean_power(in));
}

TEST(Biquad, PeakBoostsItsCentreByEighteenDb) {
  const float rate = 12000.0f;
  Biquad q = Biquad::peak(rate, 700.0f, 5.0f);
  std::vector<float> tone, out;
  double phase = 0.0;
  testing::append_tone(tone, rate, 700.0, 1.0, 0.1, phase);
  for (float x : tone) out.push_back(q.process(x));
  // Half a second, 6000 samples, is left out so that the filter's ring-up does not lower the mean.
  const double gain_db =
      10.0 * std::log10(testing::mean_power(std::span(out).subspan(6000)) /
                        testing::mean_power(std::span(tone).subspan(6000)));
  EXPECT_NEAR(gain_db, 18.0, 0.2);
}

}  // namespace
}  // namespace corvid::playback
