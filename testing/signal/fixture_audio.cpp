#include "corvid/testing/fixture_audio.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace corvid::testing {

std::vector<float> fixture_u8(const std::string& relative_path) {
  std::ifstream in(std::string(CORVID_FIXTURES_DIR) + "/" + relative_path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  const auto data = raw.find("data");
  std::vector<float> out;
  if (data == std::string::npos) return out;
  for (std::size_t i = data + 8; i < raw.size(); ++i)
    out.push_back((float(static_cast<uint8_t>(raw[i])) - 128.0f) / 128.0f);
  return out;
}

}  // namespace corvid::testing
