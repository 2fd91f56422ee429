#pragma once
// A station: any number of receivers run unattended from one configuration. Each receiver is a
// session that connects, decodes, and when its connection ends (error, close, silence, refusal, a
// full receiver) connects again after a back-off, politely to the server; schedules retune it
// inside the session and let it sit idle outside its windows. Every result, from every receiver,
// leaves as a Record through one callback and the configured outputs.
#include "corvid/station/backoff.hpp"
#include "corvid/station/config.hpp"
#include "corvid/station/link.hpp"
#include "corvid/station/output.hpp"
#include "corvid/station/record.hpp"
#include "corvid/util/clock.hpp"
#include "corvid/util/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvid::station {

// A receiver's line in the status table.
struct ReceiverReport {
  std::string name;
  std::string server;
  std::string state;  // "idle", "waiting", "connecting", "receiving", "stopped"
  double connected_s = 0.0;  // of the current connection, since its first audio
  uint64_t reconnects = 0;
  double audio_rate = 0.0;   // samples per second over the last measurement
  // The latest audio's level, dB relative to full scale, while it receives; never below
  // kSilentDbfs, which is digital silence.
  std::optional<float> level_dbfs;
  static constexpr float kSilentDbfs = -120.0f;  // under one step of 16-bit audio (-96 dB)
  uint64_t decodes_last_hour = 0;
  std::string last_error;
  // Its slot decodes cannot keep up: some have waited for a worker of the shared pool without a
  // break for Station::kBehindAfter (more receivers than `decode_workers` decode in time).
  bool behind = false;
};

struct StationReport {
  double time = 0.0;
  std::vector<ReceiverReport> receivers;
  std::vector<OutputReport> outputs;
};
util::Json to_json(const StationReport& report);
// The table for a terminal; texts from servers are escaped.
std::string format_status_table(const StationReport& report);

struct StationOptions {
  std::shared_ptr<const util::Clock> clock = util::system_clock();
  std::shared_ptr<Connector> connector;  // null: real receivers
  RecordFn on_record;                    // every record, on the thread that made it
  uint64_t seed = std::random_device{}();  // the back-off jitter
};

class Station {
 public:
  // How long a connection may go without audio before it counts as stalled.
  static constexpr std::chrono::seconds kSilenceLimit{30};
  // Audio this long without a break sets the back-off back to its first step.
  static constexpr std::chrono::minutes kGoodAudio{10};
  static constexpr std::chrono::seconds kStatusFileInterval{10};
  // Slots waiting for a decode worker this long without a break: longer than an FT8 slot, so
  // the next slot's decodes come in later still.
  static constexpr std::chrono::seconds kBehindAfter{15};

  Station(StationConfig config, std::vector<std::unique_ptr<OutputQueue>> outputs, StationOptions options = {});
  ~Station();  // stops everything; outputs write what they hold
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // One round of decisions at the clock's time: connect, notice ends and silence, retune at
  // window changes. start() calls it four times a second; tests on a manual clock call it directly.
  void poll();
  void start();
  // Stops the receivers and the polling; the outputs keep what is queued and write it. With a
  // `linger`, waits up to that long in all for the connections to have said goodbye to their
  // servers (a Close frame rather than a dropped connection), as a program about to exit should.
  void stop(std::chrono::milliseconds linger = std::chrono::milliseconds(0));
  StationReport report() const;
  // Until every output has written what it was given.
  void drain_outputs() const;

 private:
  struct Session;

  void poll_session(Session& s);
  void connect(Session& s);
  void end_connection(Session& s, const std::string& reason);
  void note_slot_load(Session& s, util::Clock::Instant now);
  void retune(Session& s, const Tuning& want);
  void set_state(Session& s, std::string state, util::Json detail = {});
  void write_status_file();
  StationReport report_locked() const;

  StationConfig config_;
  StationOptions options_;
  std::shared_ptr<class RecordSink> sink_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::unique_ptr<ServerGate> gate_;
  util::Clock::Instant last_status_file_{};
  bool status_file_written_ = false;

  std::mutex run_mutex_;
  std::condition_variable run_wake_;
  bool running_ = false;
  std::thread runner_;
};

// The connection a receiver's tuning asks for (without the station's polite pacing).
receiver::StartParams start_params(const ReceiverConfig& rx, const Tuning& tuning, const StationConfig& station);
// The tuning a receiver wants at `unix_seconds`: its own without a schedule, the first window
// that holds the time, or nothing (idle) outside every window.
std::optional<Tuning> wanted_tuning(const ReceiverConfig& rx, double unix_seconds);

}  // namespace corvid::station
