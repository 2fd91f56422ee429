/*
 * Feeds audio blocks to an APRS decoder and, for each packet it yields, writes a log line and
 * emits an event; without a decoder the block is dropped.
 */
#include "aprs_feed.hpp"

#include "corvid/util/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>

namespace corvid::receiver {

AprsFeed::AprsFeed(const ChainView& chain, Outlets outlets) : outlets_(std::move(outlets)) {
  aprs_.follow(chain.rate);
}

void AprsFeed::push(std::span<const float> samples, const ChainView&) {
  aprs::Aprs* decoder = aprs_.get();
  if (decoder == nullptr) return;
  for (const auto& p : decoder->push(samples)) {
    const std::string position = p.lat && p.lon ? fmt::format("{:.4f} {:.4f}", *p.lat, *p.lon) : "-";
    util::logger(util::kLogReceiver)
        ->info("aprs: {} > {} via {} {} {} {}", p.src, p.dst, fmt::format("{}", fmt::join(p.path, ",")),
               p.kind, position, p.comment);
    Json body;
    try {
      body = aprs::to_json(p);
    } catch (const std::exception&) {
      // A packet that cannot become JSON still gives an event, and the loop goes on to the next
      // one.
      body = nullptr;
    }
    emit(outlets_.on_event, event::kAprs, body);
  }
}

}  // namespace corvid::receiver
