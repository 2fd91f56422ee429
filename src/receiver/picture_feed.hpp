#pragma once
// The picture decoders (SSTV and weather fax) as the chain runs them: one "rx:sstv" event for
// every picture start, row and end.
#include "corvid/fax/fax.hpp"
#include "corvid/sstv/sstv.hpp"
#include "live_decoder.hpp"

namespace corvid::receiver {

// The "rx:sstv" body of a picture event.
Json picture_event_json(const sstv::SstvEvent& picture);

template <class Decoder>
class PictureFeed final : public LiveDecoder {
 public:
  PictureFeed(const ChainView& chain, Outlets outlets) : outlets_(std::move(outlets)) {
    decoder_.follow(chain.rate);
  }

  void follow_rate(const ChainView& chain) override { decoder_.follow(chain.rate); }
  void push(std::span<const float> samples, const ChainView& chain) override;
  uint32_t built_rate() const override { return decoder_.rate(); }

 private:
  Outlets outlets_;
  TolerantDecoder<Decoder> decoder_;
};

using FaxFeed = PictureFeed<fax::Fax>;
using SstvFeed = PictureFeed<sstv::Sstv>;

extern template class PictureFeed<fax::Fax>;
extern template class PictureFeed<sstv::Sstv>;

}  // namespace corvid::receiver
