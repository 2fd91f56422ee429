#include "classifier_feed.hpp"

#include <exception>

namespace corvid::receiver {

ClassifierFeed::ClassifierFeed(Outlets outlets)
    : outlets_(std::move(outlets)), classifier_(12000, outlets_.clock) {}

void ClassifierFeed::follow_rate(const ChainView& chain) {
  if (classifier_.rate() != chain.rate) classifier_ = classify::Classifier(chain.rate, outlets_.clock);
}

void ClassifierFeed::push(std::span<const float> samples, const ChainView& chain) {
  classifier_.push(samples);
  const auto detection = classifier_.maybe_run(chain.mode, chain.lo_cut, chain.hi_cut);
  if (!detection) return;
  Json body;
  try {
    body = classify::to_json(*detection);
  } catch (const std::exception&) {
    body = nullptr;
  }
  emit(outlets_.on_event, event::kDetect, body);
}

}  // namespace corvid::receiver
