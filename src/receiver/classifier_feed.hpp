#pragma once
// The signal classifier as the chain runs it on every block: "rx:detect" with each detection.
#include "corvid/classify/classifier.hpp"
#include "live_decoder.hpp"

#include <optional>

namespace corvid::receiver {

class ClassifierFeed final : public LiveDecoder {
 public:
  explicit ClassifierFeed(Outlets outlets);

  // Its analysis windows are counted in samples, so any change of rate rebuilds it. A rate it
  // refuses (a server may announce anything) leaves the chain without one until the rate moves.
  void follow_rate(const ChainView& chain) override;
  void push(std::span<const float> samples, const ChainView& chain) override;
  void retune() override {
    if (classifier_) classifier_->reset();
  }
  uint32_t built_rate() const override { return classifier_ ? classifier_->rate() : 0; }
  const std::optional<classify::Classifier>& classifier() const { return classifier_; }

 private:
  void build(uint32_t rate);

  Outlets outlets_;
  uint32_t asked_rate_ = 0;
  std::optional<classify::Classifier> classifier_;
};

}  // namespace corvid::receiver
