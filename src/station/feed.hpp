#pragma once
// What one receiver's connections share with the station: the count of its decodes, the tuning
// that labels packets and pictures, and the way out for records.
// Connection and slot threads hold it, so it outlives the session that made it.
#include "corvid/receiver/records.hpp"
#include "corvid/station/config.hpp"
#include "corvid/station/record.hpp"
#include "corvid/util/clock.hpp"
#include "spot_merger.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace corvid::station {

class OutputQueue;

// The single way out of the station: the caller's callback (every record as it comes) and every
// output. Outputs marked raw get every receiver's copy of a spot too; the others get the copies
// merged into one spot, a few seconds later.
class RecordSink {
 public:
  RecordSink(RecordFn on_record, std::vector<std::unique_ptr<OutputQueue>> outputs,
             std::shared_ptr<const util::Clock> clock = util::system_clock());
  ~RecordSink();
  void deliver(const Record& record);
  // Sends on the merged spots whose wait is over (all held ones with `everything`); the station
  // calls it at every poll and when it stops.
  void tick(bool everything = false);
  // From now on records go nowhere; held spots leave, the outputs write what they hold and end.
  void close();
  std::vector<OutputQueue*> outputs() const;

 private:
  void offer_merged(std::vector<Record> spots);

  mutable std::shared_mutex mutex_;
  RecordFn on_record_;
  std::vector<std::unique_ptr<OutputQueue>> outputs_;
  std::shared_ptr<const util::Clock> clock_;
  bool closed_ = false;
  std::mutex merger_mutex_;
  SpotMerger merger_;
};

class Feed {
 public:
  Feed(std::string receiver, std::shared_ptr<RecordSink> sink, std::shared_ptr<const util::Clock> clock);

  receiver::EventFn event_fn(const std::shared_ptr<Feed>& self);
  receiver::DecodeFn decode_fn(const std::shared_ptr<Feed>& self);

  void set_tuning(const Tuning& tuning);
  uint64_t decodes() const { return decodes_.load(); }
  void deliver(const Record& record) { sink_->deliver(record); }
  const std::string& receiver() const { return receiver_; }

  // The records of one event or decode; public for the tests.
  void on_event(std::string_view name, const util::Json& body);
  void on_decode(const receiver::RxDecode& decode);

 private:
  Record base(Kind kind) const;

  const std::string receiver_;
  std::shared_ptr<RecordSink> sink_;
  std::shared_ptr<const util::Clock> clock_;
  std::atomic<uint64_t> decodes_{0};
  mutable std::mutex tuning_mutex_;
  Tuning tuning_;
};

}  // namespace corvid::station
