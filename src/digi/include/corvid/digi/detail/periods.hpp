#pragma once
// Not part of the interface: the search periods the keyboard-mode decoders share. Every decoder
// judges its signal once per period of a fixed number of samples, whatever the calls that bring
// them, so the text cannot depend on how the stream was split; and the audio of periods searched
// before the signal was found is kept, so that the transmission is decoded from its start once it
// is.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace corvid::digi::detail {

// Cuts a stream into consecutive periods of a fixed number of samples.
class PeriodCutter {
 public:
  explicit PeriodCutter(std::size_t len) : len_(std::max<std::size_t>(len, 1)) {}

  // Calls on_samples(span) with the samples up to each period end, and on_period(span) with the
  // whole period when it is complete, in stream order.
  template <class OnSamples, class OnPeriod>
  void feed(std::span<const float> samples, OnSamples&& on_samples, OnPeriod&& on_period) {
    while (!samples.empty()) {
      const std::size_t take = std::min(len_ - current_.size(), samples.size());
      const auto piece = samples.first(take);
      current_.insert(current_.end(), piece.begin(), piece.end());
      on_samples(piece);
      samples = samples.subspan(take);
      if (current_.size() == len_) {
        on_period(std::span<const float>(current_));
        current_.clear();
      }
    }
  }

  std::size_t len() const { return len_; }

 private:
  std::size_t len_;
  std::vector<float> current_;
};

// The latest periods that were searched without a signal being found, oldest first. A signal is
// found only after a few agreeing searches; the periods of those searches and the one before them
// (where the transmission usually began) are what a decoder wants to go back to.
class Backlog {
 public:
  explicit Backlog(std::size_t periods) : max_(periods) {}

  // What a decoder does with a period once its search is done, `decoding` telling whether the
  // signal counted as present before and after the search. Present before: the period has been
  // decoded as it came. Present now only: start() prepares the decoder, then fn gets the kept
  // periods and this one, oldest first. Present in neither: the period is kept.
  template <class Start, class Fn>
  void after_search(bool was_decoding, bool decoding, std::span<const float> period, Start&& start,
                    Fn&& fn) {
    if (was_decoding) return;
    if (!decoding) {
      keep(period);
      return;
    }
    start();
    for (const auto& p : periods_) fn(std::span<const float>(p));
    periods_.clear();
    fn(period);
  }

 private:
  void keep(std::span<const float> period) {
    if (max_ == 0) return;
    std::vector<float> copy;
    if (periods_.size() == max_) {
      copy = std::move(periods_.front());  // reuses the oldest one's memory
      periods_.pop_front();
    }
    copy.assign(period.begin(), period.end());
    periods_.push_back(std::move(copy));
  }

  std::size_t max_;
  std::deque<std::vector<float>> periods_;
};

}  // namespace corvid::digi::detail
