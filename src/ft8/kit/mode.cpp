/*
 * Builds the symbol layouts of FT8 and FT4 once and shares them through mode_of. set_position uses
 * the layout's symbol period to turn a start time into a waterfall position, splitting time and
 * frequency each into a whole offset and an oversampling step. candidate_start and candidate_bins
 * join them again, so a round trip moves a value by at most half a step.
 */
#include "kit/mode.hpp"

#include <cmath>

namespace corvid::ft8::kit {

namespace {

Mode make_ft8() {
  Mode m{Protocol::Ft8, 0.16, 1920, 8, 3, kFt8Symbols, 15.0, -0.5, 3.0, 3200, {}, {}, {}};
  for (int block : {0, 36, 72})
    for (int i = 0; i < 7; ++i) m.sync.emplace_back(block + i, kFt8Costas[i]);
  for (int s = 7; s < 36; ++s) m.data.push_back(s);
  for (int s = 43; s < 72; ++s) m.data.push_back(s);
  m.bit_of_tone.resize(8);
  // Inverse of the Gray map: indexed by tone, it yields the bits that tone carries.
  for (int v = 0; v < 8; ++v) m.bit_of_tone[kFt8Gray[v]] = v;
  return m;
}

Mode make_ft4() {
  // 105 symbols at 0.048 s fill 5.04 s of the 7.5 s slot.
  Mode m{Protocol::Ft4, 0.048, 576, 4, 2, kFt4Symbols, 7.5, -0.5, 2.0, 5400, {}, {}, {}};
  const int starts[4] = {1, 34, 67, 100};
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 4; ++i) m.sync.emplace_back(starts[b] + i, kFt4Costas[b][i]);
  // 29 data symbols follow each of the first three sync blocks, 87 in all; symbols 0 and 104 are
  // in neither list.
  for (int b = 0; b < 3; ++b)
    for (int s = 0; s < 29; ++s) m.data.push_back(starts[b] + 4 + s);
  m.bit_of_tone.resize(4);
  for (int v = 0; v < 4; ++v) m.bit_of_tone[kFt4Gray[v]] = v;
  return m;
}

}  // namespace

const Mode& mode_of(Protocol protocol) {
  // Never destroyed: a slot's decode thread may still be running while the program exits.
  static const Mode& ft8 = *new const Mode(make_ft8());
  static const Mode& ft4 = *new const Mode(make_ft4());
  return protocol == Protocol::Ft8 ? ft8 : ft4;
}

void set_position(const Waterfall& wf, Candidate& cand, double start_s, double bins) {
  const Mode& mode = mode_of(wf.protocol);
  long t = std::lround((start_s + kTimeOrigin) / mode.period * wf.time_osr);
  long f = std::lround(bins * wf.freq_osr);
  // Rounds down for negative positions too, so the step stays in 0...osr-1: with osr 2, -3 gives
  // offset -2 and step 1.
  auto floor_div = [](long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  long to = floor_div(t, wf.time_osr), fo = floor_div(f, wf.freq_osr);
  cand.time_offset = int16_t(to);
  cand.time_sub = uint8_t(t - to * wf.time_osr);
  cand.freq_offset = int16_t(fo);
  cand.freq_sub = uint8_t(f - fo * wf.freq_osr);
}

double candidate_start(const Waterfall& wf, const Candidate& cand) {
  const Mode& mode = mode_of(wf.protocol);
  return (cand.time_offset + double(cand.time_sub) / wf.time_osr) * mode.period - kTimeOrigin;
}

double candidate_bins(const Waterfall& wf, const Candidate& cand) {
  return cand.freq_offset + double(cand.freq_sub) / wf.freq_osr;
}

}  // namespace corvid::ft8::kit
