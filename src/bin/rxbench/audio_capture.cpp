/*
 * Feeds incoming sample blocks to a WAV writer, starting another file when the rate changes and
 * stopping for good at the first failure or when a file is full. record_to comes first, then add
 * for the blocks as they arrive, then discard_if_empty or finish. One mutex guards the shared
 * state and the public methods defined here take it; next_part and part_path run under the lock
 * add already holds, so they must not call a method that locks it again.
 */
#include "audio_capture.hpp"

#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <utility>

namespace corvid::rxbench {

std::expected<void, std::string> AudioCapture::record_to(const std::string& path,
                                                        uint64_t max_data_bytes) {
  std::lock_guard lock(mutex_);
  auto wav = WavWriter::create(path, rate_, max_data_bytes);
  if (!wav) return std::unexpected(fmt::format("{} ({})", wav.error(), path));
  wav_ = std::move(*wav);
  path_ = first_path_ = path;
  max_data_bytes_ = max_data_bytes;
  return {};
}

// "OUT.2.wav" for part 2 of "OUT.wav".
std::string AudioCapture::part_path(uint32_t part) const {
  const std::filesystem::path first(first_path_);
  std::filesystem::path name = first.stem();
  name += fmt::format(".{}", part);
  name += first.extension();
  return (first.parent_path() / name).string();
}

// A WAV file has one rate: audio at another one goes on in a file of its own, so that neither
// part plays at the wrong speed. False when the recording cannot go on (error_ says why).
bool AudioCapture::next_part(uint32_t rate) {
  const uint32_t old_rate = wav_->rate();
  const uint64_t held = wav_->data_bytes() / 2;
  if (auto closed = wav_->finish(); !closed) {
    error_ = closed.error();
    over_ = true;
    return false;
  }
  const std::string next = part_path(part_ + 1);
  auto wav = WavWriter::create(next, rate, max_data_bytes_);
  if (!wav) {
    error_ = fmt::format("cannot go on at {} Hz in {}: {}", rate, next, wav.error());
    over_ = true;
    return false;
  }
  fmt::print(stderr, "{} audio rate changed from {} to {} Hz: {} holds {} samples at {} Hz, the recording goes on in {}\n",
             elapsed_prefix(program_seconds()), old_rate, rate, path_, held, old_rate, next);
  // Updated once the new file exists: when creating it fails, path_ and wav_ still belong to the
  // part that holds the audio, and finish names that one.
  ++part_;
  wav_ = std::move(*wav);
  path_ = next;
  return true;
}

void AudioCapture::add(std::span<const uint8_t> sample_bytes, uint32_t rate) {
  std::lock_guard lock(mutex_);
  rate_ = rate;
  // Counted before the early return, so samples() goes on rising with no file or after recording
  // has stopped.
  bytes_ += sample_bytes.size();
  if (!wav_ || over_) return;
  // A new rate needs a new part once the file holds audio; before that the block goes to the same
  // writer with its new rate.
  if (rate != wav_->rate() && wav_->data_bytes() > 0 && !next_part(rate)) return;
  const auto appended = wav_->append(sample_bytes, rate);
  if (!appended) {
    if (error_.empty()) error_ = appended.error();
    over_ = true;
  } else if (*appended == WavWriter::Appended::Full) {
    over_ = true;
  }
}

bool AudioCapture::recording() const {
  std::lock_guard lock(mutex_);
  return wav_.has_value();
}

uint64_t AudioCapture::samples() const {
  std::lock_guard lock(mutex_);
  return bytes_ / 2;
}

std::string AudioCapture::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

uint32_t AudioCapture::part_rate() const {
  std::lock_guard lock(mutex_);
  return wav_ ? wav_->rate() : rate_;
}

uint32_t AudioCapture::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

bool AudioCapture::discard_if_empty() {
  std::lock_guard lock(mutex_);
  if (!wav_ || bytes_ > 0) return false;
  (void)wav_->finish();
  // With wav_ empty, recording() turns false and a later finish() returns 0.
  wav_.reset();
  std::remove(path_.c_str());
  return true;
}

std::expected<uint64_t, std::string> AudioCapture::finish() {
  std::lock_guard lock(mutex_);
  if (!wav_) return 0;
  const auto closed = wav_->finish();
  // An error stored by add comes before one from closing, being the earlier cause.
  const std::string error = !error_.empty() ? error_ : closed ? "" : closed.error();
  if (!error.empty()) {
    return std::unexpected(
        fmt::format("{} ({}; it holds the first {} samples)", error, path_, wav_->data_bytes() / 2));
  }
  if (wav_->full()) {
    fmt::print(stderr, "{} {} is full ({} bytes of audio, the most a WAV file holds): recording stopped\n",
               elapsed_prefix(program_seconds()), path_, wav_->data_bytes());
  }
  return wav_->data_bytes() / 2;
}

}  // namespace corvid::rxbench
