#pragma once
// Received audio on its way to a WAV file, shared by the KiwiSDR and OpenWebRX listening forms.
// The file is opened before connecting (a path that cannot be written would otherwise lose the
// whole recording) and takes every block as it arrives, so memory stays flat however long the
// listening runs.
#include "corvid/dsp/rate_range.hpp"
#include "corvid/rxbench/files.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace corvid::rxbench {

class AudioCapture {
 public:
  // Until record_to succeeds nothing is written; samples are only counted.
  AudioCapture() = default;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Creates the file (call before the receiver starts); `max_data_bytes` is where it counts as full.
  std::expected<void, std::string> record_to(const std::string& path,
                                             uint64_t max_data_bytes = kWavMaxDataBytes);

  // Adds 16-bit little-endian sample bytes at `rate`; safe from any thread.
  void add(std::span<const uint8_t> sample_bytes, uint32_t rate);

  // Set once the file is full or failed: the listening may end.
  const std::atomic<bool>& over() const { return over_; }

  bool recording() const;  // record_to has succeeded
  uint64_t samples() const;
  uint32_t rate() const;

  // Closes the file and gives the samples it holds. Prints the "is full" line when it filled up; a
  // failure of the file comes back as the text to report, naming the path and what the file holds.
  std::expected<uint64_t, std::string> finish();

 private:
  mutable std::mutex mutex_;
  std::optional<WavWriter> wav_;
  std::string path_;
  std::string error_;  // why the file took no more, when writing failed
  uint64_t bytes_ = 0;
  uint32_t rate_ = dsp::kReceiverAudioRate;
  std::atomic<bool> over_{false};
};

}  // namespace corvid::rxbench
