#pragma once
// Received audio on its way to a WAV file, shared by the KiwiSDR and OpenWebRX listening forms.
// The file is opened before connecting (a path that cannot be written would otherwise lose the
// whole recording) and takes every block as it arrives, so memory stays flat however long the
// listening runs. When the audio rate changes after the file holds audio (a KiwiSDR may announce
// another rate at any time), the file ends there and the recording goes on at the new rate in
// "OUT.2.wav", "OUT.3.wav", ..., said on stderr.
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
  std::string path() const;  // of the part being written
  uint32_t part_rate() const;  // the rate of that part
  uint64_t samples() const;  // in all parts
  uint32_t rate() const;     // the last rate audio came at

  // When no audio came (the connection failed before any): closes the file and removes it, so that
  // no empty recording is left behind, and returns true. Otherwise it does nothing.
  bool discard_if_empty();

  // Closes the file and gives the samples its last part holds. Prints the "is full" line when it
  // filled up; a failure of the file comes back as the text to report, naming the path and what
  // the file holds.
  std::expected<uint64_t, std::string> finish();

 private:
  std::string part_path(uint32_t part) const;
  bool next_part(uint32_t rate);

  mutable std::mutex mutex_;
  std::optional<WavWriter> wav_;
  std::string first_path_;
  std::string path_;  // of the part being written
  uint32_t part_ = 1;
  uint64_t max_data_bytes_ = kWavMaxDataBytes;
  std::string error_;  // why the file took no more, when writing failed
  uint64_t bytes_ = 0;
  uint32_t rate_ = dsp::kReceiverAudioRate;
  std::atomic<bool> over_{false};
};

}  // namespace corvid::rxbench
