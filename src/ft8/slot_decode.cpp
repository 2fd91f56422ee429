#include "slot_decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "call_hashes.hpp"
#include "credibility.hpp"
#include "kit/ftx.hpp"

namespace corvid::ft8 {

namespace {

using namespace kit;

constexpr int kMaxCandidates = 140;
constexpr int kMinScore = 10;
constexpr int kLdpcIterations = 25;
constexpr size_t kMaxText = 34;

// Positions as the kit counts them: dt is the start after the first sample minus 0.5 s.
constexpr double kDtToStart = 0.5;

std::vector<KnownSignal> known_signals(const EarlierPass& earlier) {
  std::vector<KnownSignal> known;
  known.reserve(earlier.decodes.size());
  for (const Ft8Decode& d : earlier.decodes) {
    KnownSignal k;
    std::memcpy(k.message.payload, d.payload.data(), sizeof k.message.payload);
    k.start_s = double(d.dt) + kDtToStart;
    k.freq_hz = d.freq;
    known.push_back(k);
  }
  return known;
}

// FNV-1a over the samples' bits and the rate: tells whether a longer cut of a slot begins with
// the samples an earlier decode had.
uint64_t fingerprint(std::span<const float> samples, int32_t rate) {
  uint64_t h = 14695981039346656037ull ^ uint32_t(rate);
  for (const float s : samples) h = (h ^ std::bit_cast<uint32_t>(s)) * 1099511628211ull;
  return h;
}

// The earlier pass's remainder when `samples` begin with the samples it came from.
std::span<const float> reusable(const EarlierPass& earlier, std::span<const float> samples, int32_t rate) {
  const SlotRemainder* r = earlier.remainder;
  if (!r || r->samples > samples.size() || fingerprint(samples.first(r->samples), rate) != r->fingerprint) return {};
  return r->audio;
}

bool found_earlier(const EarlierPass& earlier, const Message& msg) {
  return std::any_of(earlier.decodes.begin(), earlier.decodes.end(), [&](const Ft8Decode& d) {
    return std::memcmp(d.payload.data(), msg.payload, sizeof msg.payload) == 0;
  });
}

}  // namespace

std::vector<SlotDecode> decode_raw(std::span<const float> samples, int32_t sample_rate, bool ft4, CallTable& calls,
                                   size_t max_results, Depth depth, const EarlierPass* earlier, SlotRemainder* left) {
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
  if (earlier) {
    ftx_take_out_known(&wf, known_signals(*earlier), earlier->seconds, reusable(*earlier, samples, sample_rate));
  }
  // Messages are rendered first without teaching the table: a decode the credibility check
  // refuses must leave no calls behind for later hashed references.
  HashInterface lookup_only = hashes;
  lookup_only.save = [](void*, const char*, uint32_t) {};
  std::vector<Candidate> candidates = ftx_find_candidates(
      &wf, kMaxCandidates, kMinScore, depth == Depth::Fast ? SearchDepth::Fast : SearchDepth::Deep);
  // Every message found so far, however many the slot holds.
  std::vector<Message> seen;
  seen.reserve(candidates.size());
  std::vector<SlotDecode> results;
  for (size_t i = 0; i < candidates.size() && results.size() < max_results; ++i) {
    Candidate& cand = candidates[i];
    Message msg;
    ftx_message_init(&msg);
    if (!ftx_decode_candidate(&wf, &cand, kLdpcIterations, &msg)) continue;
    const bool duplicate = std::any_of(seen.begin(), seen.end(), [&](const Message& m) {
      return m.hash == msg.hash && std::memcmp(m.payload, msg.payload, sizeof msg.payload) == 0;
    });
    if (duplicate || (earlier && found_earlier(*earlier, msg))) continue;
    seen.push_back(msg);
    char text[64];
    MessageOffsets offsets;
    if (ftx_message_decode(&msg, &lookup_only, text, &offsets) != 0) continue;
    if (!credible(msg.fit, oddities_of(msg.payload, text), config.protocol)) continue;
    (void)ftx_message_decode(&msg, &hashes, text, &offsets);
    RawDecode r{};
    r.score = cand.score;
    r.snr = std::clamp(float(cand.score) * 0.8f - 27.0f, -26.0f, 30.0f);
    r.dt = mon.symbol_period * (float(cand.time_offset) + float(cand.time_sub) / float(wf.time_osr)) - 0.6f;
    r.freq = (float(mon.min_bin) + float(cand.freq_offset) + float(cand.freq_sub) / float(wf.freq_osr)) / mon.symbol_period;
    std::memcpy(r.text, text, std::min(std::strlen(text), kMaxText));
    SlotDecode d{r, {}};
    std::memcpy(d.payload.data(), msg.payload, sizeof msg.payload);
    results.push_back(d);
  }
  if (!earlier) calls.age();  // once per slot: an earlier pass over it has aged the table
  if (left) *left = {ftx_remainder(&wf), fingerprint(samples, sample_rate), samples.size()};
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
