#include <algorithm>
#include <cstring>

#include "call_hashes.hpp"
#include "corvid/ft8/encode.hpp"
#include "corvid/ft8/ft8.hpp"

namespace corvid::ft8 {

namespace {

constexpr uint32_t kHashMask = 0x3FFFFF;  // the 22-bit hash in an entry's word
constexpr int kAgeShift = 24;             // the age in its top byte
// Decode runs after which a call not heard again is forgotten: one heard in a run can still be
// found during the next eleven.
constexpr uint32_t kForgetAge = 11;
constexpr size_t kCallChars = 11;

// Entries are placed by the top ten bits of the 22-bit hash, scattered over the table, so that
// 12- and 10-bit hashes (its top bits) find the same home.
size_t home_of(uint32_t top10, size_t entries) { return size_t(top10 * 23) % entries; }

int bits_of(kit::HashType type) {
  switch (type) {
    case kit::HashType::k22: return 22;
    case kit::HashType::k12: return 12;
    case kit::HashType::k10: return 10;
  }
  return 0;
}

int lookup_in(void* context, kit::HashType type, uint32_t hash, char* call_out) {
  call_out[0] = '\0';
  const auto call = static_cast<const CallTable*>(context)->lookup(bits_of(type), hash);
  if (!call) return 0;
  const size_t n = std::min(call->size(), kCallChars);
  std::memcpy(call_out, call->data(), n);
  call_out[n] = '\0';
  return 1;
}

void save_in(void* context, const char* call, uint32_t hash22) { static_cast<CallTable*>(context)->add(call, hash22); }

}  // namespace

void CallTable::add(std::string_view call) { add(call, call_hash(call, 22)); }

void CallTable::add(std::string_view call, uint32_t hash22) {
  hash22 &= kHashMask;
  call = call.substr(0, std::min(call.size(), kCallChars));
  auto store = [&](Entry& e) {
    std::memset(e.call, 0, sizeof e.call);
    std::memcpy(e.call, call.data(), call.size());
    e.word = hash22;
  };
  const size_t home = home_of(hash22 >> 12, kEntries);
  std::lock_guard lock(mutex_);
  for (size_t probe = 0; probe < kEntries; ++probe) {
    Entry& e = entries_[(home + probe) % kEntries];
    if (e.call[0] == '\0') return store(e);
    if ((e.word & kHashMask) == hash22 && std::string_view(e.call) == call) {
      e.word = hash22;  // heard again: age 0
      return;
    }
  }
  store(entries_[home]);  // full: the newest call wins its home
}

std::optional<std::string> CallTable::lookup(int bits, uint32_t hash) const {
  if (bits != 22 && bits != 12 && bits != 10) return std::nullopt;
  const int shift = 22 - bits;
  const size_t home = home_of(hash >> (bits - 10), kEntries);
  std::lock_guard lock(mutex_);
  for (size_t probe = 0; probe < kEntries; ++probe) {
    const Entry& e = entries_[(home + probe) % kEntries];
    if (e.call[0] == '\0') return std::nullopt;
    if (((e.word & kHashMask) >> shift) == hash) return std::string(e.call);
  }
  return std::nullopt;
}

void CallTable::age() {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) {
    if (e.call[0] == '\0') continue;
    const uint32_t age = e.word >> kAgeShift;
    if (age >= kForgetAge) e = Entry{};
    else e.word = ((age + 1) << kAgeShift) | (e.word & kHashMask);
  }
}

CallTable& process_calls() {
  // Never destroyed: a slot's decode thread may still be running while the program exits.
  static CallTable& calls = *new CallTable;
  return calls;
}

kit::HashInterface hash_interface(CallTable& calls) { return {lookup_in, save_in, &calls}; }

}  // namespace corvid::ft8
