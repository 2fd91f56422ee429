// libFuzzer target: arbitrary bytes as a run of 77-bit payloads (10 bytes each, up to eight, so
// that a call sign seen in full can resolve a later hashed reference through the call-sign table).
// A rendered text must be at most 34 characters of valid UTF-8 without white space at its ends.
#include "corvid/ft8/encode.hpp"
#include "corvid/ft8/ft8.hpp"
#include "corvid/util/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char* why, const std::string& text) {
  std::fprintf(stderr, "%s: \"%s\"\n", why, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvid;
  for (std::size_t at = 0; at < std::min<std::size_t>(size, 80); at += 10) {
    std::array<uint8_t, 10> payload{};
    std::memcpy(payload.data(), data + at, std::min<std::size_t>(10, size - at));
    const auto text = ft8::unpack77(payload);
    if (!text) continue;
    if (text->size() > 34) fail("longer than 34", *text);
    if (util::utf8_lossy(*text) != *text || util::trim(*text) != *text) fail("not trimmed UTF-8", *text);
    // Packing the text again must not crash; it may fail, as it does in the reference encoder
    // for calls it finds implausible ("Q8RVP") that the unpacker still renders.
    (void)ft8::pack77(*text);
  }
  return 0;
}
