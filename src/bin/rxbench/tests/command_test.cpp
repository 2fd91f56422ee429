// What every file command shares: the preamble it prints and the chunks it feeds its decoder.
#include "corvid/rxbench/command.hpp"
#include "corvid/rxbench/files.hpp"

#include "progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rx = corvid::rxbench;

// ---------------------------------------------------------------------------------------------
// Preamble and chunked feeding

TEST(FileCommand, PreambleSpellsDurations) {
  struct Case {
    uint32_t rate;
    std::size_t count;
    const char* want;
  };
  // The last row is 33626 / 11025 = 3.04998 s, just under the border where it would be printed as
  // 3.1. A zero rate is divided by as it stands, which gives inf for some samples and NaN for
  // none.
  const std::vector<Case> cases{
      {12000, 6000, "6000 samples at 12000 Hz (0.5 s)"},
      {8000, 0, "0 samples at 8000 Hz (0.0 s)"},
      {0, 10, "10 samples at 0 Hz (inf s)"},
      {0, 0, "0 samples at 0 Hz (NaN s)"},
      {11025, 11025 * 3 + 551, "33626 samples at 11025 Hz (3.0 s)"},
  };
  for (const auto& c : cases) {
    rx::WavAudio audio{c.rate, std::vector<float>(c.count)};
    EXPECT_EQ(rx::preamble_text(audio), c.want);
  }
}

TEST(FileCommand, FeedsConsecutiveChunksWithTimes) {
  std::vector<float> samples(2500);
  // Each sample holds its own index, so a lost, repeated or swapped sample shows up when the
  // chunks are joined again.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(i);
  }
  std::vector<std::size_t> sizes;
  std::vector<double> times;
  std::vector<float> seen;
  rx::feed_chunks(samples, 1000, rx::kChunk, [&](std::span<const float> chunk, double t) {
    sizes.push_back(chunk.size());
    times.push_back(t);
    seen.insert(seen.end(), chunk.begin(), chunk.end());
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 452}));
  // The time is that of the first sample in the chunk: 1024 / 1000 = 1.024 s, then 2048 / 1000.
  EXPECT_EQ(times, (std::vector<double>{0.0, 1.024, 2.048}));
  EXPECT_EQ(seen, samples);

  int calls = 0;
  rx::feed_chunks(std::span<const float>{}, 1000, rx::kChunk, [&](auto, double) { ++calls; });
  // A chunk size of zero makes no progress through the samples, so it must end without a call
  // instead of looping.
  rx::feed_chunks(samples, 1000, 0, [&](auto, double) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(FileInput, ProgressLine) {
  using namespace std::chrono_literals;
  struct Case {
    uint64_t frames;
    std::optional<uint64_t> total;
    std::chrono::duration<double> elapsed;
    const char* want;
  };
  // The bar has 20 cells: 900 s of 3600 s fills 5 of them, and 900 s in 3 s of work is 300x.
  // Without a total there is no bar, and 90061 s / 100 s is rounded to 901x. A total of zero
  // counts as complete, and no elapsed time gives 0x.
  const std::vector<Case> cases{
      {0, 12000 * 3600, 1s, "[....................] 00:00:00 / 01:00:00  0x"},
      {12000 * 900, 12000 * 3600, 3s, "[#####...............] 00:15:00 / 01:00:00  300x"},
      {12000 * 3600, 12000 * 3600, 10s, "[####################] 01:00:00 / 01:00:00  360x"},
      {12000 * 90061, std::nullopt, 100s, "25:01:01 of a stream  901x"},
      {5, 0, 0s, "[####################] 00:00:00 / 00:00:00  0x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rx::progress_line(c.frames, c.total, 12000, c.elapsed), c.want);
  }
  EXPECT_EQ(rx::progress_line(100, 200, 0, 1s), "[##########..........] 00:01:40 / 00:03:20  100x");  // no rate: 1 Hz
}
