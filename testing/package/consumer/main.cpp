// A program outside the project that uses an installed corvid: decodes an FT8 recording and parses
// an APRS frame. Exits non-zero when either result is wrong.
#include <corvid/aprs/packet.hpp>
#include <corvid/ft8/ft8.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The 16-bit samples of the "data" chunk; the fixture is a plain 12 kHz mono file.
std::vector<float> wav_samples(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
  for (size_t i = 12; i + 8 <= b.size();) {
    uint32_t size = 0;
    std::memcpy(&size, &b[i + 4], 4);
    if (std::memcmp(&b[i], "data", 4) == 0) {
      std::vector<float> out;
      for (size_t k = i + 8; k + 1 < b.size() && k + 1 < i + 8 + size; k += 2) {
        int16_t v = 0;
        std::memcpy(&v, &b[k], 2);
        out.push_back(float(v) / 32768.0f);
      }
      return out;
    }
    i += 8 + size + (size & 1);
  }
  return {};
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
