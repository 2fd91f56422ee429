#include "corvid/ft8/wrapper.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "corvid/ft8/ft8.hpp"
#include "kit/ftx.hpp"
#include "slot_decode.hpp"

namespace {

using namespace corvid::ft8::kit;

constexpr int kTableSize = 256;
constexpr int kMaxCandidates = 140;
constexpr int kMinScore = 10;
constexpr int kLdpcIterations = 25;

struct HashEntry {
  char callsign[12];
  uint32_t hash;  // bits 0-21: 22-bit hash; bits 24-31: age in decode runs
};

HashEntry callsign_hashtable[kTableSize];

int lookup_cb(HashType type, uint32_t hash, char* call_out) { return hashtable_lookup(int(type), hash, call_out); }
void save_cb(const char* call, uint32_t hash22) { hashtable_add(call, hash22); }
const HashInterface hash_if{lookup_cb, save_cb};

void age_table() {
  for (auto& e : callsign_hashtable) {
    if (e.callsign[0] == '\0') continue;
    const uint32_t age = e.hash >> 24;
    if (age >= 11) {
      e.callsign[0] = '\0';
      e.hash = 0;
    } else {
      e.hash = ((age + 1) << 24) | (e.hash & 0x3FFFFF);
    }
  }
}

}  // namespace

extern "C" {

int hashtable_lookup(int hash_type, uint32_t hash, char* call_out) {
  const int shift = hash_type == int(HashType::k22) ? 0 : hash_type == int(HashType::k12) ? 10 : 12;
  const int home = int(((hash >> (12 - shift)) * 23) % kTableSize);
  call_out[0] = '\0';
  for (int probe = 0; probe < kTableSize; ++probe) {
    const HashEntry& e = callsign_hashtable[(home + probe) % kTableSize];
    if (e.callsign[0] == '\0') return 0;
    if (((e.hash & 0x3FFFFF) >> shift) == hash) {
      std::memcpy(call_out, e.callsign, sizeof e.callsign);
      return 1;
    }
  }
  return 0;
}

void hashtable_add(const char* call, uint32_t hash22) {
  hash22 &= 0x3FFFFF;
  const int home = int(((hash22 >> 12) * 23) % kTableSize);
  for (int probe = 0; probe < kTableSize; ++probe) {
    HashEntry& e = callsign_hashtable[(home + probe) % kTableSize];
    if (e.callsign[0] == '\0') {
      std::strncpy(e.callsign, call, 11);
      e.callsign[11] = '\0';
      e.hash = hash22;
      return;
    }
    if ((e.hash & 0x3FFFFF) == hash22 && std::strncmp(e.callsign, call, 11) == 0) {
      e.hash = hash22;
      return;
    }
  }
  HashEntry& e = callsign_hashtable[home];
  std::strncpy(e.callsign, call, 11);
  e.callsign[11] = '\0';
  e.hash = hash22;
}

}  // extern "C"

namespace corvid::ft8 {

std::vector<RawDecode> decode_raw(std::span<const float> samples, int32_t sample_rate, bool ft4, size_t max_results) {
  // Below the working range a block rounds to nothing and slots of silly rates swell when brought
  // to 12000 Hz: such rates decode nothing.
  if (sample_rate < int32_t(kMinSampleRate) || max_results == 0) return {};
  MonitorConfig config;
  config.f_min = 200.0f;
  config.f_max = 3000.0f;
  config.sample_rate = sample_rate;
  config.time_osr = 2;
  config.freq_osr = 2;
  config.protocol = ft4 ? Protocol::Ft4 : Protocol::Ft8;
  Monitor mon;
  monitor_init(&mon, &config);
  if (mon.block_size <= 0) {
    monitor_free(&mon);
    return {};
  }
  const size_t block = size_t(mon.block_size);
  for (size_t off = 0; off + block <= samples.size(); off += block) monitor_process(&mon, samples.data() + off);

  const Waterfall& wf = mon.wf;
  std::vector<Candidate> candidates = ftx_find_candidates(&wf, kMaxCandidates, kMinScore);
  // Every message found so far, however many the slot holds.
  std::vector<Message> seen;
  seen.reserve(candidates.size());
  std::vector<RawDecode> results;
  for (size_t i = 0; i < candidates.size() && results.size() < max_results; ++i) {
    Candidate& cand = candidates[i];
    Message msg;
    ftx_message_init(&msg);
    if (!ftx_decode_candidate(&wf, &cand, kLdpcIterations, &msg)) continue;
    const bool duplicate = std::any_of(seen.begin(), seen.end(), [&](const Message& m) {
      return m.hash == msg.hash && std::memcmp(m.payload, msg.payload, sizeof msg.payload) == 0;
    });
    if (duplicate) continue;
    seen.push_back(msg);
    char text[64];
    MessageOffsets offsets;
    if (ftx_message_decode(&msg, &hash_if, text, &offsets) != 0) continue;
    RawDecode r{};
    r.score = cand.score;
    r.snr = std::clamp(float(cand.score) * 0.8f - 27.0f, -26.0f, 30.0f);
    r.dt = mon.symbol_period * (float(cand.time_offset) + float(cand.time_sub) / float(wf.time_osr)) - 0.6f;
    r.freq = (float(mon.min_bin) + float(cand.freq_offset) + float(cand.freq_sub) / float(wf.freq_osr)) / mon.symbol_period;
    std::memcpy(r.text, text, std::min<size_t>(std::strlen(text), 34));
    results.push_back(r);
  }
  age_table();
  monitor_free(&mon);
  return results;
}

}  // namespace corvid::ft8

extern "C" {

int corvid_ft8_decode(const float* signal, int32_t num_samples, int32_t sample_rate, int32_t is_ft4,
                      RawDecode* results, int32_t max_results) {
  if (!signal || num_samples < 0 || !results || max_results <= 0) return 0;
  const auto found = corvid::ft8::decode_raw(std::span<const float>(signal, size_t(num_samples)), sample_rate,
                                             is_ft4 != 0, size_t(max_results));
  std::copy(found.begin(), found.end(), results);
  return int(found.size());
}

int corvid_unpack77(const uint8_t* payload, char* text, int32_t size) {
  if (!payload || !text || size <= 0) return -1;
  Message msg;
  ftx_message_init(&msg);
  std::memcpy(msg.payload, payload, 10);
  char buf[64];
  MessageOffsets offsets;
  if (ftx_message_decode(&msg, &hash_if, buf, &offsets) != 0) return -1;
  const size_t n = std::min(std::strlen(buf), size_t(size - 1));
  std::memcpy(text, buf, n);
  text[n] = '\0';
  return 0;
}

}  // extern "C"
