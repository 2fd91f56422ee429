#pragma once
// Where a station's records go. Each output runs on a thread of its own behind a bounded queue, so
// that a slow disk, network or client delays nothing else: when its queue is full the oldest
// record is dropped and counted.
#include "corvid/station/config.hpp"
#include "corvid/station/record.hpp"
#include "corvid/util/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvid::station {

// What an output reports in the station's status.
struct OutputReport {
  std::string name;  // "output[1] jsonl"
  uint64_t written = 0;
  uint64_t dropped = 0;  // lost to a full queue
  uint64_t failed = 0;   // refused by the output
  std::string last_error;
  // Uploaders: what waits for the network, and what was given up after a day or to the limit.
  bool spool = false;
  uint64_t spooled = 0;
  uint64_t expired = 0;
  uint64_t spool_dropped = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Called on the output's own thread, one record at a time, in the order they were made.
  virtual std::expected<void, std::string> write(const Record& record) = 0;
  // When the queue has run empty, and before the output goes away.
  virtual void flush() {}
  // Once a second on the output's thread, also when nothing arrives (heartbeats, retries).
  virtual void idle() {}
  // The output's own counts for the status; called from other threads.
  virtual void add_counts(OutputReport&) const {}
};

class OutputQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 10'000;

  // A `raw` output gets every receiver's copy of a spot, the others one merged spot.
  OutputQueue(std::string name, std::unique_ptr<Output> output, std::size_t capacity = kDefaultCapacity,
              bool raw = false);
  ~OutputQueue();  // writes what is queued, flushes, then ends the thread
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Never blocks.
  void offer(Record record);
  OutputReport report() const;
  bool raw() const { return raw_; }
  // Until everything offered so far is written; for tests and for the end of a run.
  void drain();

 private:
  void run();

  const std::string name_;
  std::unique_ptr<Output> output_;
  const std::size_t capacity_;
  const bool raw_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Record> queue_;
  bool busy_ = false;
  bool closing_ = false;
  OutputReport counts_;
  std::thread thread_;
};

// The output a [[output]] table describes; errors name the key and line.
std::expected<std::unique_ptr<Output>, std::string> make_output(const OutputConfig& config,
                                                                const StationConfig& station,
                                                                std::shared_ptr<const util::Clock> clock);

// Every output of the configuration, each behind its queue (`raw = true` in any output's table makes
// it raw); fails on the first bad one.
std::expected<std::vector<std::unique_ptr<OutputQueue>>, std::string> make_outputs(
    const StationConfig& station, std::shared_ptr<const util::Clock> clock = util::system_clock());

}  // namespace corvid::station
