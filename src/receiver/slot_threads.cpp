#include "slot_threads.hpp"

#include "corvid/util/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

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

void decode_ft8(const SlotHandOver& slot, const SlotDecoders& decoders) {
  const auto start = std::chrono::steady_clock::now();
  auto decodes = decoders.ft8(slot.samples, slot.rate, slot.ft4);
  util::logger(util::kLogReceiver)
      ->info("rx slot {}: {} decodes in {}", slot.utc, decodes.size(), since(start));
  for (auto& found : decodes) {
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
    deliver(slot.on_decode, std::move(d));
  }
}

// Nothing may escape a detached thread: an exception there would end the process.
template <class Decode>
bool start_slot(Decode decode, SlotHandOver slot, SlotDecodersHandle decoders) {
  try {
    std::thread([decode, slot = std::move(slot), decoders = std::move(decoders)] {
      try {
        decode(slot, *decoders);
      } catch (const std::exception& e) {
        util::logger(util::kLogReceiver)->warn("slot {}: decoding failed: {}", slot.utc, e.what());
      } catch (...) {
        util::logger(util::kLogReceiver)->warn("slot {}: decoding failed", slot.utc);
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    util::logger(util::kLogReceiver)->warn("failed to spawn thread");
    return false;
  }
}

}  // namespace

bool start_ft8_slot(SlotHandOver slot, SlotDecodersHandle decoders) {
  return start_slot(decode_ft8, std::move(slot), std::move(decoders));
}

bool start_wspr_slot(SlotHandOver slot, SlotDecodersHandle decoders) {
  return start_slot(decode_wspr, std::move(slot), std::move(decoders));
}

}  // namespace corvid::receiver
