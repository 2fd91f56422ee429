#pragma once
// Where a connection loop delivers its audio. A loop knows how to talk to its server; what becomes
// of the samples (status, audio events, decoders) is the sink's affair, so a loop needs nothing of
// the decoders. The receiver's audio chain is the sink of every live connection.
#include "corvid/receiver/records.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace corvid::stream {

class AudioSink {
 public:
  virtual ~AudioSink() = default;

  // One block at the current rate, in the order received; `has_smeter` stores smeter_db.
  virtual void push(std::span<const float> samples, bool has_smeter, float smeter_db) = 0;
  // After every read, also when nothing arrived; cheap when there is nothing to do.
  virtual void tick() = 0;
  // The rate the loop delivers from now on.
  virtual void set_rate(uint32_t rate) = 0;
  // The sink's part of a command, before the loop does its own part.
  virtual void handle_cmd(const receiver::RadioCmd& cmd) = 0;

  // The tuning the sink follows (the params', then every `Tune`): what the loop tunes its server to.
  virtual const std::string& mode() const = 0;
  virtual double freq_khz() const = 0;
  virtual int32_t lo_cut() const = 0;
  virtual int32_t hi_cut() const = 0;
};

}  // namespace corvid::stream
