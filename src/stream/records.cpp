/*
 * Builds status records, turns them into JSON and passes results to the caller's callbacks.
 * Callbacks are wrapped once in shared const pointers, and `emit` and `deliver` then call them on
 * the calling thread, stopping any exception they throw at that point.
 */
#include "corvid/receiver/records.hpp"

#include "corvid/util/log.hpp"

#include <exception>

namespace corvid::receiver {

RxStatus RxStatus::default_for(std::string source) {
  RxStatus status;
  status.source = std::move(source);
  return status;
}

// Takes no lock itself: for a status inside `SharedStatus` the caller holds the mutex, or the
// fields could change halfway through. Each range becomes a two-element array, so 0 to 30000 kHz
// gives [0.0, 30000.0].
Json RxStatus::to_json() const {
  Json ranges = Json::array();
  for (const auto& [low, high] : ranges_khz) {
    ranges.push_back(Json::array({low, high}));
  }
  return Json{
      {"running", running},
      {"source", source},
      {"freq_khz", freq_khz},
      {"mode", mode},
      {"lo_cut", lo_cut},
      {"hi_cut", hi_cut},
      {"sample_rate", sample_rate},
      {"smeter_db", util::json_f32(smeter_db)},
      {"slot_sec", util::json_f32(slot_sec)},
      {"decodes_total", decodes_total},
      {"ft8", ft8},
      {"audio", audio},
      {"wf_zoom", wf_zoom},
      {"wf_cf_khz", wf_cf_khz},
      {"max_freq_khz", max_freq_khz},
      {"message", message},
      {"decoder", decoder},
      {"audio_drops", audio_drops},
      {"ranges_khz", std::move(ranges)},
  };
}

// An empty `fn` still yields a non-null pointer, which is why `emit` tests both the pointer and
// the function behind it.
EventCallback make_event_callback(EventFn fn) {
  return std::make_shared<const EventFn>(std::move(fn));
}

DecodeCallback make_decode_callback(DecodeFn fn) {
  return std::make_shared<const DecodeFn>(std::move(fn));
}

namespace {
void log_callback_failure(std::string_view what, std::string_view detail) {
  util::logger(util::kLogReceiver)->warn("{} callback threw: {}", what, detail);
}
}  // namespace

void emit(const EventCallback& on_event, std::string_view name, const Json& body) {
  if (!on_event || !*on_event) {
    return;
  }
  try {
    (*on_event)(name, body);
  } catch (const std::exception& e) {
    log_callback_failure(name, e.what());
  } catch (...) {
    // Catches thrown values not derived from std::exception, which would otherwise escape into the
    // connection thread.
    log_callback_failure(name, "unknown exception");
  }
}

void deliver(const DecodeCallback& on_decode, RxDecode decode) {
  if (!on_decode || !*on_decode) {
    return;
  }
  try {
    (*on_decode)(std::move(decode));
  } catch (const std::exception& e) {
    log_callback_failure("decode", e.what());
  } catch (...) {
    log_callback_failure("decode", "unknown exception");
  }
}

}  // namespace corvid::receiver
