#pragma once
// The MSK144 real-time decoder as the chain runs it: each message goes to the decode callback at
// once, stamped with the moment it was decoded.
#include "corvid/msk144/rtd.hpp"
#include "live_decoder.hpp"

namespace corvid::receiver {

class MskFeed final : public LiveDecoder {
 public:
  explicit MskFeed(Outlets outlets) : outlets_(std::move(outlets)) {}

  // Built on the first block (so a connection that never hears audio pays nothing), then kept
  // within 0.5 % of the rate.
  void follow_rate(const ChainView& chain) override;
  void push(std::span<const float> samples, const ChainView& chain) override;
  uint32_t built_rate() const override { return rtd_.rate(); }

 private:
  Outlets outlets_;
  TolerantDecoder<msk144::Rtd> rtd_;
};

}  // namespace corvid::receiver
