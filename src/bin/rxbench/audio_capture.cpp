#include "audio_capture.hpp"

#include "corvid/rxbench/text.hpp"
#include "corvid/rxbench/trace.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <utility>

namespace corvid::rxbench {

std::expected<void, std::string> AudioCapture::record_to(const std::string& path,
                                                        uint64_t max_data_bytes) {
  std::lock_guard lock(mutex_);
  auto wav = WavWriter::create(path, rate_, max_data_bytes);
  if (!wav) return std::unexpected(fmt::format("{} ({})", wav.error(), path));
  wav_ = std::move(*wav);
  path_ = path;
  return {};
}

void AudioCapture::add(std::span<const uint8_t> sample_bytes, uint32_t rate) {
  std::lock_guard lock(mutex_);
  rate_ = rate;
  bytes_ += sample_bytes.size();
  if (!wav_) return;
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

uint32_t AudioCapture::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

bool AudioCapture::discard_if_empty() {
  std::lock_guard lock(mutex_);
  if (!wav_ || bytes_ > 0) return false;
  (void)wav_->finish();
  wav_.reset();
  std::remove(path_.c_str());
  return true;
}

std::expected<uint64_t, std::string> AudioCapture::finish() {
  std::lock_guard lock(mutex_);
  if (!wav_) return 0;
  const auto closed = wav_->finish();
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
