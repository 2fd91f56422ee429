#include "kit/ldpc.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "kit/codec.hpp"

namespace corvid::ft8::kit {
namespace {

struct Graph {
  int check_vars[kM][7];
  int check_deg[kM];
  int var_checks[kN][3];    // check index
  int var_slot[kN][3];      // position of the variable within that check
  Graph() {
    int var_deg[kN] = {};
    for (int r = 0; r < kM; ++r) {
      check_deg[r] = 0;
      for (int j = 0; j < 7 && kParityChecks[r][j]; ++j) {
        int v = kParityChecks[r][j] - 1;
        check_vars[r][check_deg[r]] = v;
        var_checks[v][var_deg[v]] = r;
        var_slot[v][var_deg[v]] = check_deg[r];
        ++var_deg[v];
        ++check_deg[r];
      }
    }
  }
};

const Graph& graph() {
  static const Graph g;
  return g;
}

// Full generator matrix, one 174-bit row per information bit, as three 64-bit words.
using Row = std::array<uint64_t, 3>;
inline void set_bit(Row& r, int i) { r[i >> 6] |= uint64_t(1) << (i & 63); }
inline bool get_bit(const Row& r, int i) { return (r[i >> 6] >> (i & 63)) & 1; }

const std::array<Row, kK>& generator_rows() {
  static const std::array<Row, kK> rows = [] {
    std::array<Row, kK> g{};
    for (int i = 0; i < kK; ++i) {
      set_bit(g[i], i);
      for (int k = 0; k < kM; ++k)
        if ((kGenerator[k][i / 8] >> (7 - i % 8)) & 1) set_bit(g[i], kK + k);
    }
    return g;
  }();
  return rows;
}

// The generator's columns, bit i of a column being row i's.
const std::array<std::array<uint64_t, 2>, kN>& generator_columns() {
  static const auto cols = [] {
    std::array<std::array<uint64_t, 2>, kN> c{};
    const auto& rows = generator_rows();
    for (int i = 0; i < kK; ++i)
      for (int j = 0; j < kN; ++j)
        if (get_bit(rows[size_t(i)], j)) c[size_t(j)][size_t(i >> 6)] |= uint64_t(1) << (i & 63);
    return c;
  }();
  return cols;
}

// Pade approximation, good to about 1e-3, saturating where tanh is 1 to float precision.
inline float fast_tanh(float x) {
  if (x > 4.97f) return 1.0f;
  if (x < -4.97f) return -1.0f;
  const float x2 = x * x;
  return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}

inline float fast_atanh(float p) { return 0.5f * std::log((1.0f + p) / (1.0f - p)); }

int syndrome_failures(const uint8_t cw[kN]) {
  const Graph& g = graph();
  int bad = 0;
  for (int r = 0; r < kM; ++r) {
    uint8_t x = 0;
    for (int j = 0; j < g.check_deg[r]; ++j) x ^= cw[g.check_vars[r][j]];
    bad += x;
  }
  return bad;
}

}  // namespace

int bp_decode(const float llr[kN], int max_iterations, uint8_t codeword[kN], float* beliefs, int belief_iterations) {
  if (beliefs) std::copy(llr, llr + kN, beliefs);
  const Graph& g = graph();
  // Messages in the log(P0/P1) convention.
  float to_check[kM][7];
  float to_var[kM][7] = {};
  float prior[kN];
  for (int v = 0; v < kN; ++v) prior[v] = -llr[v];
  for (int r = 0; r < kM; ++r)
    for (int j = 0; j < g.check_deg[r]; ++j) to_check[r][j] = prior[g.check_vars[r][j]];
  int best = kM + 1;
  for (int v = 0; v < kN; ++v) codeword[v] = prior[v] < 0;
  best = syndrome_failures(codeword);
  if (best == 0) return 0;
  int stale = 0;
  for (int it = 0; it < max_iterations; ++it) {
    for (int r = 0; r < kM; ++r) {
      const int d = g.check_deg[r];
      float t[7];
      for (int j = 0; j < d; ++j) t[j] = fast_tanh(to_check[r][j] * 0.5f);
      for (int j = 0; j < d; ++j) {
        float p = 1.0f;
        for (int k = 0; k < d; ++k)
          if (k != j) p *= t[k];
        p = std::clamp(p, -0.99999f, 0.99999f);
        to_var[r][j] = 2.0f * fast_atanh(p);
      }
    }
    uint8_t cw[kN];
    for (int v = 0; v < kN; ++v) {
      float total = prior[v];
      for (int e = 0; e < 3; ++e) total += to_var[g.var_checks[v][e]][g.var_slot[v][e]];
      cw[v] = total < 0;
      if (beliefs && it < belief_iterations) beliefs[v] -= total;
      for (int e = 0; e < 3; ++e) {
        int r = g.var_checks[v][e], s = g.var_slot[v][e];
        to_check[r][s] = total - to_var[r][s];
      }
    }
    int bad = syndrome_failures(cw);
    if (bad < best) {
      best = bad;
      stale = 0;
      std::memcpy(codeword, cw, kN);
    } else if (++stale >= 8 && it >= 10) {
      break;  // not converging: a noise candidate or a hopeless one
    }
    if (bad == 0) return 0;
  }
  return best;
}

bool osd_decode(const float llr[kN], int order, uint8_t codeword[kN], CodewordFilter accept, void* context,
                float* distance) {
  // Columns by decreasing reliability.
  // One key per column (magnitudes of non-negative floats order like their bit patterns), so
  // that the sort compares integers; equal magnitudes keep the columns' order.
  std::array<uint64_t, kN> keys;
  for (int j = 0; j < kN; ++j)
    keys[size_t(j)] = (uint64_t(~std::bit_cast<uint32_t>(std::fabs(llr[j]))) << 32) | uint32_t(j);
  std::sort(keys.begin(), keys.end());
  std::array<int, kN> perm;
  for (int j = 0; j < kN; ++j) perm[size_t(j)] = int(keys[size_t(j)] & 0xFFFFFFFFu);
  // Permuted generator: row i, bit j = gen[i][perm[j]].
  // Built column by column: most columns hold a single bit.
  std::array<Row, kK> m{};
  const auto& cols = generator_columns();
  for (int j = 0; j < kN; ++j)
    for (int w = 0; w < 2; ++w)
      for (uint64_t x = cols[size_t(perm[j])][w]; x; x &= x - 1) set_bit(m[size_t(w * 64 + std::countr_zero(x))], j);
  // Gaussian elimination to the most reliable basis; dependent columns are swapped back.
  for (int col = 0, row = 0; row < kK && col < kN; ++col) {
    int pivot = -1;
    for (int i = row; i < kK; ++i)
      if (get_bit(m[i], col)) {
        pivot = i;
        break;
      }
    if (pivot < 0) continue;
    std::swap(m[row], m[pivot]);
    for (int i = 0; i < kK; ++i)
      if (i != row && get_bit(m[i], col))
        for (int w = 0; w < 3; ++w) m[i][w] ^= m[row][w];
    if (col != row) {
      // Move this column to position `row` so the basis sits in the first 91 places.
      for (int i = 0; i < kK; ++i) {
        bool a = get_bit(m[i], row), b = get_bit(m[i], col);
        if (a != b) {
          m[i][row >> 6] ^= uint64_t(1) << (row & 63);
          m[i][col >> 6] ^= uint64_t(1) << (col & 63);
        }
      }
      std::swap(perm[row], perm[col]);
    }
    ++row;
  }
  Row hard{};
  std::array<float, kN> rel;
  for (int j = 0; j < kN; ++j) {
    if (llr[perm[j]] > 0) set_bit(hard, j);
    rel[j] = std::fabs(llr[perm[j]]);
  }
  Row base{};
  for (int i = 0; i < kK; ++i)
    if (get_bit(hard, i))
      for (int w = 0; w < 3; ++w) base[w] ^= m[i][w];
  // The basis part of a trial differs from the hard decisions only in its flipped bits, so its
  // cost is theirs plus that of the parity part, which byte tables weigh in eleven look-ups.
  constexpr int kParityBytes = (kN - kK + 7) / 8;
  auto parity_byte = [](const Row& r, int b) {
    const int at = kK + 8 * b;
    uint64_t v = r[at >> 6] >> (at & 63);
    if ((at & 63) > 56 && (at >> 6) + 1 < 3) v |= r[(at >> 6) + 1] << (64 - (at & 63));
    return unsigned(v & 0xFF);
  };
  std::array<std::array<float, 256>, kParityBytes> weight;
  for (int b = 0; b < kParityBytes; ++b) {
    weight[b][0] = 0.0f;
    for (unsigned v = 1; v < 256; ++v) {
      const int bit = std::countr_zero(v);
      const int j = kK + 8 * b + bit;
      weight[b][v] = weight[b][v & (v - 1)] + (j < kN ? rel[j] : 0.0f);
    }
  }
  std::array<std::array<uint8_t, kParityBytes>, kK> row_bytes;
  for (int i = 0; i < kK; ++i)
    for (int b = 0; b < kParityBytes; ++b) row_bytes[i][b] = uint8_t(parity_byte(m[i], b));
  Row off = base;
  for (int w = 0; w < 3; ++w) off[w] ^= hard[w];
  std::array<uint8_t, kParityBytes> off_bytes;
  for (int b = 0; b < kParityBytes; ++b) off_bytes[b] = uint8_t(parity_byte(off, b));
  // The eight cheapest trials, as the rows flipped (-1 for none), cheapest first.
  struct Trial {
    float d;
    int i, j;
  };
  constexpr int kKept = 8;
  std::array<Trial, kKept> best;
  int kept = 0;
  auto consider = [&](int i, int j) {
    float d = (i >= 0 ? rel[i] : 0.0f) + (j >= 0 ? rel[j] : 0.0f);
    // The weights are not negative, so a trial already dearer than the eighth best is done.
    const float bound = kept == kKept ? best[kKept - 1].d : INFINITY;
    for (int b = 0; b < kParityBytes && d < bound; ++b) {
      unsigned v = off_bytes[b];
      if (i >= 0) v ^= row_bytes[i][b];
      if (j >= 0) v ^= row_bytes[j][b];
      d += weight[b][v];
    }
    if (kept == kKept && d >= best[kKept - 1].d) return;
    int at = kept < kKept ? kept++ : kKept - 1;
    while (at > 0 && best[at - 1].d > d) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = {d, i, j};
  };
  consider(-1, -1);
  if (order >= 1)
    for (int i = 0; i < kK; ++i) consider(i, -1);
  if (order >= 2) {
    // Pairs among the least reliable basis bits, where second errors are likely.
    const int from = kK - 70;
    for (int i = from; i < kK; ++i)
      for (int j = i + 1; j < kK; ++j) consider(i, j);
  }
  for (int t = 0; t < kept; ++t) {
    Row c = base;
    for (int w = 0; w < 3; ++w) {
      if (best[t].i >= 0) c[w] ^= m[best[t].i][w];
      if (best[t].j >= 0) c[w] ^= m[best[t].j][w];
    }
    for (int j = 0; j < kN; ++j) codeword[perm[j]] = get_bit(c, j);
    if (accept(codeword, context)) {
      if (distance) *distance = best[t].d;
      return true;
    }
  }
  return false;
}

}  // namespace corvid::ft8::kit
