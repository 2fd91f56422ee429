// libFuzzer target: arbitrary bytes as a WAV file. Beyond not crashing, every sample must lie in
// [-1, 1), and the samples of a mono file written back by wav_image must read back unchanged with
// the same rate (mixed channels are no longer whole 16-bit values). The same bytes read as a stream
// (no seeking, a few bytes per read) must keep every sample in range too.
#include "corvid/audio/wav_reader.hpp"
#include "corvid/rxbench/files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

namespace {

class Trickle final : public corvid::audio::ByteSource {
 public:
  explicit Trickle(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<uint8_t> out) override {
    const std::size_t n = std::min({out.size(), bytes_.size() - at_, std::size_t{1} + at_ % 5});
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  std::optional<uint64_t> size() const override { return std::nullopt; }
  std::expected<void, std::string> seek(uint64_t) override { return std::unexpected(std::string("stream")); }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t at_ = 0;
};

void read_as_stream(std::span<const uint8_t> bytes) {
  auto reader = corvid::audio::WavReader::open(std::make_unique<Trickle>(bytes));
  if (!reader) return;
  for (;;) {
    const auto block = reader->read(300);
    if (!block || block->empty()) return;
    for (const float s : *block) {
      if (!(s >= -1.0f && s < 1.0f)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid::rxbench;
  read_as_stream(std::span(data, size));
  const auto audio = read_wav(std::span(data, size));
  if (!audio) return 0;
  for (const float s : audio->samples) {
    if (!(s >= -1.0f && s < 1.0f)) std::abort();
  }
  if (audio->channels != 1) return 0;

  std::vector<uint8_t> pcm;
  pcm.reserve(audio->samples.size() * 2);
  for (const float s : audio->samples) {
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32768.0f)));
    pcm.push_back(static_cast<uint8_t>(v));
    pcm.push_back(static_cast<uint8_t>(v >> 8));
  }
  const auto image = wav_image(audio->rate, pcm);
  if (!image) std::abort();
  const auto again = read_wav(*image);
  if (!again || again->rate != audio->rate || again->samples != audio->samples) std::abort();
  return 0;
}
