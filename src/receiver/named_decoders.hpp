#pragma once
// Which decoders a decoder name selects, in the order the chain feeds them: text (CW, RTTY,
// PSK31), MSK144, APRS, weather fax, SSTV. Names match exactly ("CW" is no name); an empty or
// unknown name, and "wspr" (collected for its slot thread instead), select none.
#include "live_decoder.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace corvid::receiver {

std::vector<std::unique_ptr<LiveDecoder>> make_named_decoders(std::string_view name,
                                                              const ChainView& chain,
                                                              const Outlets& outlets);

}  // namespace corvid::receiver
