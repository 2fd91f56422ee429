// libFuzzer target: arbitrary bytes as one binary message of a KiwiSDR stream, read the way the
// sound and waterfall loops read it: as a "SND" frame, a "W/F" frame and a "MSG" text. A frame
// must give one sample per two bytes after its header, each in [-1, 1); a MSG text must be valid
// UTF-8 with no white space at its ends, and handle_msg may only ever set max_freq_khz.
#include "corvid/receiver/kiwi.hpp"
#include "corvid/util/text.hpp"
#include "kiwi_frames.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid::receiver;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);

  std::vector<float> samples;
  if (const auto header = read_sound_frame(frame, samples)) {
    if (size < 10 || samples.size() != (size - 10) / 2) std::abort();
    if (!(header->smeter_db >= -127.0f && header->smeter_db <= 6426.5f)) std::abort();
    for (const float s : samples) {
      if (!(s >= -1.0f && s < 1.0f)) std::abort();
    }
  } else if (size > 9) {
    std::abort();
  }
  if (const auto bins = waterfall_bins(frame)) {
    if (bins->size() + 15 != size) std::abort();
  } else if (size >= 15) {
    std::abort();
  }

  const std::string text = kiwi_msg_text(frame.size() >= 3 ? frame.substr(3) : frame);
  if (corvid::util::utf8_lossy(text) != text) std::abort();
  if (corvid::util::trim(text) != text) std::abort();
  SharedStatus status;
  RxStatus before = status.status;
  (void)handle_msg(text, status);
  RxStatus after = status.status;
  before.max_freq_khz = after.max_freq_khz = 0.0;  // the one field it may set (also to NaN)
  if (before.to_json() != after.to_json()) std::abort();
  return 0;
}
