/*
 * Runs the signal classifier over each block and emits an event when it reports a detection; a
 * detection that cannot become JSON goes out with a null body.
 */
#include "classifier_feed.hpp"

#include "corvid/util/log.hpp"

#include <exception>

namespace corvid::receiver {

ClassifierFeed::ClassifierFeed(Outlets outlets) : outlets_(std::move(outlets)) { build(dsp::kReceiverAudioRate); }

void ClassifierFeed::follow_rate(const ChainView& chain) {
  if (chain.rate != asked_rate_) build(chain.rate);
}

void ClassifierFeed::build(uint32_t rate) {
  // Noted even if create fails, so that follow_rate does not try the refused rate and log the
  // warning again at every block.
  asked_rate_ = rate;
  auto made = classify::Classifier::create(rate, outlets_.clock);
  if (made) {
    classifier_ = std::move(*made);
  } else {
    classifier_.reset();
    util::logger(util::kLogReceiver)->warn("{}", made.error());
  }
}

void ClassifierFeed::push(std::span<const float> samples, const ChainView& chain) {
  if (!classifier_) return;
  classifier_->push(samples);
  const auto detection = classifier_->maybe_run(chain.mode, chain.lo_cut, chain.hi_cut);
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
