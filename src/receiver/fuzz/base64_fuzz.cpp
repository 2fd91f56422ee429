// libFuzzer target: arbitrary bytes as Base64 text for the tolerant decoder, and as data for the
// encoder. Encoding must give only the standard alphabet with padding to a multiple of four, and
// decoding an encoding must give the data back.
#include "corvid/receiver/base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid::receiver;
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<uint8_t> decoded = b64_decode(text);
  if (decoded.size() > size * 3 / 4) std::abort();

  const std::string encoded = b64(bytes);
  if (encoded.size() != (size + 2) / 3 * 4) std::abort();
  if (encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string::npos) {
    std::abort();
  }
  if (b64_decode(encoded) != std::vector<uint8_t>(bytes.begin(), bytes.end())) std::abort();
  return 0;
}
