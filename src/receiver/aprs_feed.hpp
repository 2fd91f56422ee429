#pragma once
// The APRS demodulator as the chain runs it: "rx:aprs" with each packet heard.
#include "corvid/aprs/aprs.hpp"
#include "live_decoder.hpp"

namespace corvid::receiver {

class AprsFeed final : public LiveDecoder {
 public:
  AprsFeed(const ChainView& chain, Outlets outlets);

  void follow_rate(const ChainView& chain) override { aprs_.follow(chain.rate); }
  void push(std::span<const float> samples, const ChainView& chain) override;
  uint32_t built_rate() const override { return aprs_.rate(); }

 private:
  Outlets outlets_;
  TolerantDecoder<aprs::Aprs> aprs_;
};

}  // namespace corvid::receiver
