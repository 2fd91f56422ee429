// A program outside the project that uses an installed corvid: reads an FT8 recording, decodes it and
// parses an APRS frame. Exits non-zero when either result is wrong.
#include <corvid/aprs/packet.hpp>
#include <corvid/audio/wav_reader.hpp>
#include <corvid/ft8/ft8.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The recording's samples through the library's WAV reader, block by block.
std::vector<float> wav_samples(const char* path) {
  auto wav = corvid::audio::WavReader::open_file(path);
  if (!wav) {
    std::fprintf(stderr, "%s: %s\n", path, wav.error().c_str());
    return {};
  }
  std::vector<float> out;
  for (;;) {
    const auto block = wav->read(4096);
    if (!block || block->empty()) return out;
    out.insert(out.end(), block->begin(), block->end());
  }
}

std::vector<uint8_t> ui_frame(const std::string& dst, const std::string& src, const std::string& info) {
  std::vector<uint8_t> f;
  for (const std::string* call : {&dst, &src}) {
    for (size_t k = 0; k < 6; ++k) f.push_back(uint8_t((k < call->size() ? (*call)[k] : ' ') << 1));
    f.push_back(call == &src ? 0x61 : 0x60);  // SSID 0; the last address ends the field
  }
  f.push_back(0x03);  // UI
  f.push_back(0xF0);  // no layer 3
  f.insert(f.end(), info.begin(), info.end());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer FILE.wav EXPECTED_TEXT\n");
    return 2;
  }
  bool found = false;
  for (const auto& d : corvid::ft8::decode(wav_samples(argv[1]), 12000, false)) {
    std::printf("ft8: %s\n", d.text.c_str());
    found = found || d.text == argv[2];
  }
  const auto packet = corvid::aprs::parse_ax25(ui_frame("APRS", "N0CALL", "!4903.50N/07201.75W-Test"));
  const bool aprs_ok = packet && packet->src == "N0CALL" && packet->lat && *packet->lat > 49.05 && *packet->lat < 49.06;
  std::printf("aprs: %s\n", aprs_ok ? "ok" : "wrong");
  return found && aprs_ok ? 0 : 1;
}
