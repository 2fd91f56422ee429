#pragma once
// The signal classifier as the chain runs it on every block: "rx:detect" with each detection.
#include "corvid/classify/classifier.hpp"
#include "live_decoder.hpp"

namespace corvid::receiver {

class ClassifierFeed final : public LiveDecoder {
 public:
  explicit ClassifierFeed(Outlets outlets);

  // Its analysis windows are counted in samples, so any change of rate rebuilds it.
  void follow_rate(const ChainView& chain) override;
  void push(std::span<const float> samples, const ChainView& chain) override;
  void retune() override { classifier_.reset(); }
  uint32_t built_rate() const override { return classifier_.rate(); }
  const classify::Classifier& classifier() const { return classifier_; }

 private:
  Outlets outlets_;
  classify::Classifier classifier_;
};

}  // namespace corvid::receiver
