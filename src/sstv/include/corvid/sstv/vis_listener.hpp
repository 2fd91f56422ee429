#pragma once
// Hears the leader and VIS code by tone energy instead of by the instantaneous frequency. Over a
// 30 ms bit a tone stands out of noise in about 33 Hz of bandwidth, almost 19 dB better than the
// frequency track that sees the whole passband, so the code is read far below the level at which
// the track stays inside the leader band for 200 ms.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace corvid::sstv {

struct HeardVis {
  unsigned code = 0;       // 7 bits, least significant first on air; parity already checked
  uint64_t start_bit = 0;  // audio sample index where the start bit begins
  // The whole header came before it: 300 ms of leader, the 10 ms break, 300 ms of leader.
  bool whole_header = false;
};

class VisListener {
 public:
  static constexpr std::size_t kToneCount = 6;

  explicit VisListener(double rate);

  // Takes the next audio sample. Returns a code with even parity once it has been heard in full,
  // after a 300 ms leader, and the time has come to hand it out (340 ms after its start bit).
  std::optional<HeardVis> push(float x);

  // Drops what has been heard so far: a picture has started on the code now being sent, which
  // must not be handed out again.
  void forget();

 private:
  using Powers = std::array<float, kToneCount>;
  std::optional<HeardVis> try_block();
  Powers window_powers() const;
  std::optional<unsigned> read_code(std::size_t start) const;
  double match(uint64_t start_bit, unsigned code) const;
  uint64_t refine(uint64_t start_bit, unsigned code) const;
  bool whole_header(uint64_t start_bit) const;
  std::optional<Powers> powers_at(uint64_t from, std::size_t length) const;

  double rate_;
  std::size_t block_;   // step between analysis windows (5 ms)
  std::size_t window_;  // one VIS bit (30 ms) in samples, a whole number of blocks
  std::size_t bits_;    // blocks per window
  uint64_t samples_ = 0;
  // A window's tone powers come from the complex tone sums of its blocks, so that each sample is
  // multiplied once per tone, not once for each of the windows it falls in.
  struct Phasors {
    std::vector<float> re, im;
  };
  std::array<Phasors, kToneCount> in_block_;     // per tone, e^(-j w n) for n in a block
  std::array<Phasors, kToneCount> block_start_;  // the same at the start of each block of a window
  Powers sum_re_{}, sum_im_{};                   // the block under way
  std::deque<std::array<float, 2 * kToneCount>> block_sums_;  // the last bits_ blocks, re and im
  std::deque<float> audio_;    // the last second or so, for the fine timing
  std::deque<Powers> powers_;  // one per block: the window that ended with it
  // The best-matching start among the consecutive blocks that read a valid code.
  std::optional<HeardVis> best_;
  double best_match_ = 0.0;
  std::optional<HeardVis> ready_;  // refined, waiting for its hand-out time
};

}  // namespace corvid::sstv
