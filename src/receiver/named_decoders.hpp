#pragma once
// Which decoders a set of decoder names selects, in the order the chain feeds them: text (CW, RTTY,
// PSK31), MSK144, APRS, weather fax, SSTV. Names match exactly ("CW" is no name); unknown names,
// and "wspr", "ft8", "ft4" (collected for their slots instead), select none.
#include "decoder_set.hpp"
#include "live_decoder.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace corvid::receiver {

std::vector<std::unique_ptr<LiveDecoder>> make_named_decoders(const DecoderSet& set,
                                                              const ChainView& chain,
                                                              const Outlets& outlets);

}  // namespace corvid::receiver
