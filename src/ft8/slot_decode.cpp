#include "slot_decode.hpp"

#include <algorithm>
#include <cstring>

#include "call_hashes.hpp"
#include "kit/ftx.hpp"

namespace corvid::ft8 {

namespace {

using namespace kit;

constexpr int kMaxCandidates = 140;
constexpr int kMinScore = 10;
constexpr int kLdpcIterations = 25;
constexpr size_t kMaxText = 34;

}  // namespace

std::vector<RawDecode> decode_raw(std::span<const float> samples, int32_t sample_rate, bool ft4, CallTable& calls,
                                  size_t max_results, Depth depth) {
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
  const HashInterface hashes = hash_interface(calls);
  std::vector<Candidate> candidates = ftx_find_candidates(
      &wf, kMaxCandidates, kMinScore, depth == Depth::Fast ? SearchDepth::Fast : SearchDepth::Deep);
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
    if (ftx_message_decode(&msg, &hashes, text, &offsets) != 0) continue;
    RawDecode r{};
    r.score = cand.score;
    r.snr = std::clamp(float(cand.score) * 0.8f - 27.0f, -26.0f, 30.0f);
    r.dt = mon.symbol_period * (float(cand.time_offset) + float(cand.time_sub) / float(wf.time_osr)) - 0.6f;
    r.freq = (float(mon.min_bin) + float(cand.freq_offset) + float(cand.freq_sub) / float(wf.freq_osr)) / mon.symbol_period;
    std::memcpy(r.text, text, std::min(std::strlen(text), kMaxText));
    results.push_back(r);
  }
  calls.age();
  monitor_free(&mon);
  return results;
}

int unpack_raw(const uint8_t payload[10], char* text, int32_t size, CallTable& calls) {
  if (!payload || !text || size <= 0) return -1;
  Message msg;
  ftx_message_init(&msg);
  std::memcpy(msg.payload, payload, sizeof msg.payload);
  char buf[64];
  MessageOffsets offsets;
  const HashInterface hashes = hash_interface(calls);
  if (ftx_message_decode(&msg, &hashes, buf, &offsets) != 0) return -1;
  const size_t n = std::min(std::strlen(buf), size_t(size - 1));
  std::memcpy(text, buf, n);
  text[n] = '\0';
  return 0;
}

}  // namespace corvid::ft8
