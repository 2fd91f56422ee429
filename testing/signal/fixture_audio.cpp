/*
 * Extracts the bytes of the "data" chunk from a RIFF file in the fixtures directory and can scale
 * them as unsigned 8-bit audio. A file that cannot be read or has no such chunk gives an empty
 * vector, not an error.
 */
#include "corvid/testing/fixture_audio.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace corvid::testing {

std::vector<uint8_t> fixture_data(const std::string& relative_path) {
  std::ifstream in(std::string(CORVID_FIXTURES_DIR) + "/" + relative_path, std::ios::binary);
  const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), {});
  // Walk the chunks rather than search for the word: it can occur inside another chunk.
  for (std::size_t pos = 12; pos + 8 <= raw.size();) {
    const std::size_t size = raw[pos + 4] | raw[pos + 5] << 8 | raw[pos + 6] << 16 |
                             static_cast<std::size_t>(raw[pos + 7]) << 24;
    const std::size_t begin = pos + 8;
    // A chunk that claims more than the file holds is cut at the end of the file.
    const std::size_t end = std::min(begin + size, raw.size());
    if (std::equal(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                   raw.begin() + static_cast<std::ptrdiff_t>(pos + 4), "data")) {
      return {raw.begin() + static_cast<std::ptrdiff_t>(begin),
              raw.begin() + static_cast<std::ptrdiff_t>(end)};
    }
    // Chunks are padded to even length: a size of 5 moves on by 6.
    pos = begin + size + (size & 1);
  }
  return {};
}

std::vector<float> fixture_u8(const std::string& relative_path) {
  std::vector<float> out;
  // Silence is 128: 0 maps to -1, 128 to 0 and 255 to about 0.992.
  for (uint8_t v : fixture_data(relative_path)) out.push_back((float(v) - 128.0f) / 128.0f);
  return out;
}

}  // namespace corvid::testing
