/*
 * Turns a handed-over slot into a pool job and its decodes into delivered records. The start
 * functions move the slot and a shared handle to the decoders into a closure, so the job owns its
 * audio and can outlive the caller. On the worker, an FT8/FT4 job runs as an early, complete or
 * lone pass, while a WSPR job decodes in one go. The two passes of a slot meet only in their
 * shared SlotPasses.
 */
#include "slot_threads.hpp"

#include "corvid/util/log.hpp"
#include "slot_pool.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace corvid::receiver {
namespace {

constexpr double kWsprCentreHz = 1500.0;

using Seconds = std::chrono::duration<double>;

Seconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

RxDecode record_of(const SlotHandOver& slot, std::string mode) {
  RxDecode d;
  d.utc = slot.utc;
  d.band = slot.band;
  d.mode = std::move(mode);
  d.dial_khz = slot.dial_khz;
  d.day_ms = slot.day_ms;
  return d;
}

// The early pass decodes the slot so far and leaves what it found to the complete pass, which
// decodes only what that left.
std::vector<ft8::Ft8Decode> decode_pass(const SlotHandOver& slot, const SlotDecoders& decoders) {
  if (slot.ticket) {
    ft8::SlotRemainder left;
    auto decodes = decoders.ft8(slot.samples, slot.rate, slot.ft4, nullptr, &left);
    const double seconds = static_cast<double>(slot.samples.size()) / static_cast<double>(slot.rate);
    // Published before any message is delivered, so a waiting complete pass resumes at once. The
    // decodes are copied because the caller still delivers them; 176400 samples at 12000 Hz give
    // 14.7 s. If the decoder throws, this is skipped and the ticket's destructor ends the wait.
    slot.ticket->passes().early_found({decodes, seconds, std::move(left)});
    return decodes;
  }
  // May block this worker until the early pass ends; an early pass that failed or was dropped
  // yields nothing, and the whole slot is decoded.
  const std::optional<EarlyDecodes> early = slot.passes ? slot.passes->take_early_decodes() : std::nullopt;
  if (!early) return decoders.ft8(slot.samples, slot.rate, slot.ft4, nullptr, nullptr);
  // Points into `early`, which must outlive the decoder call.
  const ft8::EarlierPass earlier{early->decodes, early->seconds, &early->remainder};
  return decoders.ft8(slot.samples, slot.rate, slot.ft4, &earlier, nullptr);
}

void decode_ft8(const SlotHandOver& slot, const SlotDecoders& decoders) {
  const auto start = std::chrono::steady_clock::now();
  auto decodes = decode_pass(slot, decoders);
  util::logger(util::kLogReceiver)
      ->info("rx slot {}: {} decodes in {}", slot.utc, decodes.size(), since(start));
  for (auto& found : decodes) {
    // Also drops a text repeated within one pass, so the count logged above can exceed the records
    // delivered.
    if (slot.passes && !slot.passes->first(found.text)) continue;  // an earlier pass had it
    RxDecode d = record_of(slot, slot.ft4 ? "FT4" : "FT8");
    d.text = std::move(found.text);
    d.snr = found.snr;
    d.dt = found.dt;
    d.freq_hz = found.freq;
    deliver(slot.on_decode, std::move(d));
  }
}

void decode_wspr(const SlotHandOver& slot, const SlotDecoders& decoders) {
  const auto start = std::chrono::steady_clock::now();
  const auto decodes = decoders.wspr(slot.samples, slot.rate, kWsprCentreHz);
  util::logger(util::kLogReceiver)
      ->info("wspr slot {}: {} decodes in {}", slot.utc, decodes.size(), since(start));
  for (const auto& found : decodes) {
    RxDecode d = record_of(slot, "WSPR");
    d.text = fmt::format("{} {} {} dBm", found.call, found.grid, found.power);
    d.snr = static_cast<float>(found.snr);
    d.dt = static_cast<float>(found.dt);
    d.freq_hz = static_cast<float>(found.freq);
    d.drift_hz = static_cast<float>(found.drift);
    deliver(slot.on_decode, std::move(d));
  }
}

template <class Decode>
void start_slot(Decode decode, SlotHandOver slot, SlotDecodersHandle decoders, SlotTrackerHandle tracker) {
  // Copied out first, since `slot` is moved into the closure below.
  std::string label = slot.utc;
  SlotPool::shared().submit(std::move(label), std::move(tracker),
                            [decode, slot = std::move(slot), decoders = std::move(decoders)] {
                              decode(slot, *decoders);
                            });
}

}  // namespace

void start_ft8_slot(SlotHandOver slot, SlotDecodersHandle decoders, SlotTrackerHandle tracker) {
  // The ticket must exist before the job is submitted: it marks the early pass as queued, without
  // which the complete pass would not wait for it.
  if (slot.early && slot.passes) slot.ticket = std::make_shared<EarlyPassTicket>(slot.passes);
  start_slot(decode_ft8, std::move(slot), std::move(decoders), std::move(tracker));
}

void start_wspr_slot(SlotHandOver slot, SlotDecodersHandle decoders, SlotTrackerHandle tracker) {
  start_slot(decode_wspr, std::move(slot), std::move(decoders), std::move(tracker));
}

}  // namespace corvid::receiver
