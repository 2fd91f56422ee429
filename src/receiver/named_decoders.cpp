/*
 * Builds the list of live decoders for a connection from the selected names. The order of the
 * checks is the order of the list, whatever order the names were given in.
 */
#include "named_decoders.hpp"

#include "aprs_feed.hpp"
#include "msk_feed.hpp"
#include "picture_feed.hpp"
#include "text_feed.hpp"

namespace corvid::receiver {

std::vector<std::unique_ptr<LiveDecoder>> make_named_decoders(const DecoderSet& set,
                                                              const ChainView& chain,
                                                              const Outlets& outlets) {
  std::vector<std::unique_ptr<LiveDecoder>> list;
  for (std::string_view name : {"cw", "rtty", "psk31"}) {
    if (!set.has(name)) continue;
    // A name for which no text decoder comes back is left out without an error.
    if (auto text = make_text_decoders(name, chain.rate, chain.lo_cut, chain.hi_cut)) {
      list.push_back(std::make_unique<TextFeed>(name, std::move(*text), chain.rate, outlets));
    }
  }
  // Takes no chain view, because this feed builds its decoder later, in follow_rate.
  if (set.has("msk144")) list.push_back(std::make_unique<MskFeed>(outlets));
  if (set.has("aprs")) list.push_back(std::make_unique<AprsFeed>(chain, outlets));
  if (set.has("fax")) list.push_back(std::make_unique<FaxFeed>(chain, outlets));
  if (set.has("sstv")) list.push_back(std::make_unique<SstvFeed>(chain, outlets));
  return list;
}

}  // namespace corvid::receiver
