/*
 * Forwards plain C calls to the C++ FT8/FT4 code, with decoding, payload rendering and hash
 * lookups all sharing one process-wide call table, so a call stored by corvid_hashtable_add is
 * there for later use.
 */
#include "wrapper.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "corvid/ft8/ft8.hpp"
#include "slot_decode.hpp"

namespace {

constexpr int kHash22 = 0, kHash12 = 1, kHash10 = 2;  // the flat interface's hash types

std::optional<int> bits_of(int hash_type) {
  switch (hash_type) {
    case kHash22: return 22;
    case kHash12: return 12;
    case kHash10: return 10;
  }
  return std::nullopt;
}

}  // namespace

extern "C" {

int corvid_ft8_decode(const float* signal, int32_t num_samples, int32_t sample_rate, int32_t is_ft4,
                      RawDecode* results, int32_t max_results) {
  if (!signal || num_samples < 0 || !results || max_results <= 0) return 0;
  // max_results goes in as the limit because the copy below writes found.size() records with no
  // bound of its own.
  const auto found = corvid::ft8::decode_raw(std::span<const float>(signal, size_t(num_samples)), sample_rate,
                                             is_ft4 != 0, corvid::ft8::process_calls(), size_t(max_results));
  std::transform(found.begin(), found.end(), results, [](const corvid::ft8::SlotDecode& d) { return d.raw; });
  return int(found.size());
}

int corvid_unpack77(const uint8_t* payload, char* text, int32_t size) {
  return corvid::ft8::unpack_raw(payload, text, size, corvid::ft8::process_calls());
}

int corvid_hashtable_lookup(int hash_type, uint32_t hash, char* call_out) {
  // Cleared first, so an unknown hash type or a miss leaves an empty string beside the 0 result.
  call_out[0] = '\0';
  const auto bits = bits_of(hash_type);
  if (!bits) return 0;
  const auto call = corvid::ft8::process_calls().lookup(*bits, hash);
  if (!call) return 0;
  // The + 1 copies the NUL too; call_out must have room for both.
  std::memcpy(call_out, call->c_str(), call->size() + 1);
  return 1;
}

void corvid_hashtable_add(const char* call, uint32_t hash22) { corvid::ft8::process_calls().add(call, hash22); }

}  // extern "C"
