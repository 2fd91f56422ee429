#pragma once
// The keyboard-mode decoders (CW, RTTY, PSK31) as the chain runs them: "rx:text" with each piece
// of text they complete.
#include "corvid/digi/cw.hpp"
#include "corvid/digi/psk31.hpp"
#include "corvid/digi/rtty.hpp"
#include "live_decoder.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace corvid::receiver {

using TextDecoder = std::variant<digi::Cw, digi::Rtty, digi::Psk31>;

// The CW search range of a passband: from the smaller to the larger absolute edge, so that a
// lower-sideband passband (-3000 to -200 Hz) searches the tones it carries (200 to 3000 Hz).
std::pair<float, float> cw_search_range(int32_t lo_cut, int32_t hi_cut);

// The text decoder a decoder name asks for ("cw", "rtty", "psk31"), built for `rate`; nothing
// for every other name.
std::optional<TextDecoder> make_text_decoders(std::string_view name, uint32_t rate, int32_t lo_cut,
                                              int32_t hi_cut);

class TextFeed final : public LiveDecoder {
 public:
  // `decoder` as make_text_decoders built it from `name` for `rate`.
  TextFeed(std::string_view name, TextDecoder decoder, uint32_t rate, Outlets outlets);

  // The decoders find their tones by themselves but count their timing in samples: any change of
  // rate rebuilds them, with the passband of the moment.
  void follow_rate(const ChainView& chain) override;
  void push(std::span<const float> samples, const ChainView& chain) override;
  uint32_t built_rate() const override { return rate_; }

 private:
  std::string name_;
  Outlets outlets_;
  TextDecoder decoder_;
  uint32_t rate_;
};

}  // namespace corvid::receiver
