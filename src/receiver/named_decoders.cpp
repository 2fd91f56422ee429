#include "named_decoders.hpp"

#include "aprs_feed.hpp"
#include "msk_feed.hpp"
#include "picture_feed.hpp"
#include "text_feed.hpp"

namespace corvid::receiver {

std::vector<std::unique_ptr<LiveDecoder>> make_named_decoders(std::string_view name,
                                                              const ChainView& chain,
                                                              const Outlets& outlets) {
  std::vector<std::unique_ptr<LiveDecoder>> list;
  if (auto text = make_text_decoders(name, chain.rate, chain.lo_cut, chain.hi_cut)) {
    list.push_back(std::make_unique<TextFeed>(name, std::move(*text), chain.rate, outlets));
  }
  if (name == "msk144") list.push_back(std::make_unique<MskFeed>(outlets));
  if (name == "aprs") list.push_back(std::make_unique<AprsFeed>(chain, outlets));
  if (name == "fax") list.push_back(std::make_unique<FaxFeed>(chain, outlets));
  if (name == "sstv") list.push_back(std::make_unique<SstvFeed>(chain, outlets));
  return list;
}

}  // namespace corvid::receiver
