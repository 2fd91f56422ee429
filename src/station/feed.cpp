/*
 * Turns a receiver's text, packet and picture events and its decodes into records and fans them
 * out. Feed stamps each with the clock, receiver name and current tuning, overwrites what the
 * message itself knows, and hands it to the shared RecordSink. There raw outputs are offered it at
 * once, while mergeable spots wait in the merger until tick or close releases them to the other
 * outputs. Deliveries share one lock; close takes it exclusively, so none is under way when the
 * outputs are taken away.
 */
#include "feed.hpp"

#include "corvid/adif/band.hpp"
#include "corvid/station/output.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>

namespace corvid::station {
namespace {

constexpr double kDaySeconds = 86400.0;
// A slot label more than this far ahead of the clock belongs to the day before.
constexpr double kFutureSlack = 3600.0;

std::string text_member(const util::Json& body, std::string_view key) {
  return std::string(util::json_string(body, key));
}

// TNC2 form: "SRC>DST,PATH1,PATH2:info".
std::string tnc2(const util::Json& packet) {
  // Hops that are not strings are skipped; src A, dst B, path [C, 5] and info "hi" give
  // "A>B,C:hi".
  std::string out = fmt::format("{}>{}", text_member(packet, "src"), text_member(packet, "dst"));
  if (const auto path = packet.find("path"); path != packet.end() && path->is_array()) {
    for (const auto& hop : *path) {
      if (hop.is_string()) out += "," + hop.get<std::string>();
    }
  }
  return out + ":" + text_member(packet, "info");
}

}  // namespace

RecordSink::RecordSink(RecordFn on_record, std::vector<std::unique_ptr<OutputQueue>> outputs,
                       std::shared_ptr<const util::Clock> clock)
    : on_record_(std::move(on_record)), outputs_(std::move(outputs)), clock_(std::move(clock)) {}

RecordSink::~RecordSink() { close(); }

void RecordSink::deliver(const Record& record) {
  // Held through the callback, so on_record_ must not call close(), which would wait for this lock
  // forever. merger_mutex_ is taken after mutex_ everywhere; keep that order.
  std::shared_lock lock(mutex_);
  if (closed_) return;
  if (on_record_) {
    try {
      on_record_(record);
    } catch (const std::exception&) {
      // the caller's fault must not end a connection thread; its outputs still get the record
    }
  }
  const bool mergeable = SpotMerger::mergeable(record);
  for (const auto& out : outputs_) {
    if (out->raw() || !mergeable) out->offer(record);
  }
  if (mergeable) {
    std::lock_guard merging(merger_mutex_);
    merger_.add(record, clock_->now());
  }
}

// The caller must hold mutex_. Raw outputs are skipped because deliver already offered them every
// copy.
void RecordSink::offer_merged(std::vector<Record> spots) {
  for (auto& spot : spots) {
    for (const auto& out : outputs_) {
      if (!out->raw()) out->offer(spot);
    }
  }
}

void RecordSink::tick(bool everything) {
  std::shared_lock lock(mutex_);
  if (closed_) return;
  std::vector<Record> spots;
  {
    // Released before the offers, so other threads can add spots meanwhile.
    std::lock_guard merging(merger_mutex_);
    spots = merger_.due(clock_->now(), everything);
  }
  offer_merged(std::move(spots));
}

void RecordSink::close() {
  std::vector<std::unique_ptr<OutputQueue>> ending;
  {
    std::unique_lock lock(mutex_);
    // A repeated close, such as the destructor's, skips the flush and finds no outputs left. The
    // flush must come before outputs_ is moved away.
    if (!closed_) {
      std::lock_guard merging(merger_mutex_);
      offer_merged(merger_.due(clock_->now(), true));
    }
    closed_ = true;
    ending = std::move(outputs_);
    outputs_.clear();
  }
  ending.clear();  // each writes what it holds, outside the lock
}

// The pointers are borrowed: close destroys the queues, so none may be used after it.
std::vector<OutputQueue*> RecordSink::outputs() const {
  std::shared_lock lock(mutex_);
  std::vector<OutputQueue*> out;
  for (const auto& o : outputs_) out.push_back(o.get());
  return out;
}

Feed::Feed(std::string receiver, std::shared_ptr<RecordSink> sink, std::shared_ptr<const util::Clock> clock)
    : receiver_(std::move(receiver)), sink_(std::move(sink)), clock_(std::move(clock)) {}

receiver::EventFn Feed::event_fn(const std::shared_ptr<Feed>& self) {
  return [self](std::string_view name, const util::Json& body) { self->on_event(name, body); };
}

receiver::DecodeFn Feed::decode_fn(const std::shared_ptr<Feed>& self) {
  return [self](receiver::RxDecode d) { self->on_decode(d); };
}

void Feed::set_tuning(const Tuning& tuning) {
  std::lock_guard lock(tuning_mutex_);
  tuning_ = tuning;
}

Record Feed::base(Kind kind) const {
  Record r;
  r.time = clock_->unix_seconds();
  r.receiver = receiver_;
  r.kind = kind;
  // Copies frequency and band under one lock, so a concurrent set_tuning cannot mix two tunings in
  // a record. The band stays empty when none matches.
  std::lock_guard lock(tuning_mutex_);
  r.dial_khz = tuning_.freq_khz;
  r.band = adif::band_from_freq(tuning_.freq_khz / 1000.0).value_or("");
  r.heard_by = {receiver_};
  return r;
}

void Feed::on_event(std::string_view name, const util::Json& body) {
  if (name == receiver::event::kText) {
    Record r = base(Kind::text);
    r.mode = text_member(body, "mode");
    r.text = text_member(body, "text");
    if (const auto dial = body.find("dial_khz"); dial != body.end() && dial->is_number()) r.dial_khz = dial->get<double>();
    r.band = text_member(body, "band");
    if (const auto freq = body.find("freq"); freq != body.end() && freq->is_number()) {
      r.freq_hz = freq->get<float>();
      // Needs the dial settled above: 14070 kHz and 1500 Hz give 14071500 Hz.
      r.rf_hz = r.dial_khz * 1000.0 + *r.freq_hz;
    }
    sink_->deliver(r);
  } else if (name == receiver::event::kAprs && body.is_object()) {
    Record r = base(Kind::packet);
    r.mode = "APRS";
    r.text = tnc2(body);
    r.call = text_member(body, "src");
    r.detail = body;
    decodes_.fetch_add(1);
    sink_->deliver(r);
  } else if (name == receiver::event::kSstv && body.is_object()) {
    const std::string kind = text_member(body, "kind");
    if (kind == "line") return;  // rows are for a display; the station reports the pictures
    Record r = base(Kind::picture);
    r.mode = text_member(body, "mode");
    r.detail = body;
    r.text = kind == "start" ? fmt::format("start {}x{}", body.value("width", 0), body.value("height", 0))
                             : fmt::format("done {} lines", body.value("lines", 0));
    // The start of a picture is delivered too, but only its completion counts as a decode.
    if (kind == "done") decodes_.fetch_add(1);
    sink_->deliver(r);
  }
}

void Feed::on_decode(const receiver::RxDecode& d) {
  Record r = base(Kind::decode);
  const double now = r.time;
  const double day = std::floor(now / kDaySeconds) * kDaySeconds;
  // day_ms carries no date, so today's is assumed first. A slot of 23:59:45 handled at 00:00:02
  // lands almost a day ahead, beyond the slack, and moves back to 17 s ago.
  double slot = day + d.day_ms / 1000.0;
  if (slot > now + kFutureSlack) slot -= kDaySeconds;
  r.time = slot;
  r.mode = d.mode;
  r.band = d.band;
  r.dial_khz = d.dial_khz;
  r.text = d.text;
  r.snr = d.snr;
  r.dt = d.dt;
  r.freq_hz = d.freq_hz;
  r.rf_hz = d.dial_khz * 1000.0 + d.freq_hz;
  r.drift_hz = d.drift_hz;
  const Sender sender = message_sender(d.mode, d.text);
  r.call = sender.call;
  r.grid = sender.grid;
  decodes_.fetch_add(1);
  sink_->deliver(r);
}

}  // namespace corvid::station
