/*
 * Builds eq tables by doubling, one coordinate at a time, and folds row weights into residue
 * classes without visiting every row. Both expanders check the coordinate count before they size a
 * table. The window sum walks the row index from its top bit down to the block level, keeping a
 * list for the prefixes below start and one weight for the prefix equal to start's, and only then
 * multiplies in the block weights of the low k bits.
 */
#include "skip/eq_tables.h"

#include <algorithm>

#include "field/b256_vector_ops.h"
#include "platform/internal_fault.h"
#include "platform/parallel_zeroed.h"

namespace morvat {
namespace {

// 2^58 entries of 32 bytes already exceed the address space.
constexpr uint64_t kMaxEqCoordinates = 58;

// The doublings from 2^14 entries on run on the pool.
constexpr uint64_t kParallelDoubling = 14;
constexpr size_t kDoublingChunk = 16384;

// Must run before 1 << n is formed, since a shift by the full word width or more is undefined.
void check_coordinates(uint64_t n) {
  if (n > kMaxEqCoordinates) internal_fault("eq table of more than 58 coordinates");
}

}  // namespace

std::vector<B256> eq_table_expand_serial(std::span<const B256> point, uint64_t n) {
  check_coordinates(n);
  if (n > point.size()) internal_fault("eq_table_expand_serial: more coordinates than the point has");
  std::vector<B256> table;
  table.reserve(size_t{1} << n);
  table.push_back(B256::one());
  for (uint64_t c = 0; c < n; ++c) {
    const size_t len = table.size();
    for (size_t j = 0; j < len; ++j) {
      // In characteristic 2, t (1 + p) is t + t p, so one product gives both halves. A point (a,
      // b) goes from 1 to 1 + a, a and then to (1 + a)(1 + b), a (1 + b), (1 + a) b, a b.
      const B256 t = table[j];
      const B256 hi = t * point[c];
      table[j] = t + hi;
      table.push_back(hi);
    }
  }
  return table;
}

std::vector<B256> eq_table_expand(std::span<const B256> point) {
  const uint64_t n = point.size();
  check_coordinates(n);
  std::vector<B256> table;
  par::resize_zeroed(table, size_t{1} << n);
  table[0] = B256::one();
  for (uint64_t c = 0; c < n; ++c) {
    const size_t g = size_t{1} << c;
    const B256 r = point[c];
    const B256 s = r + B256::one();
    if (c >= kParallelDoubling) {
      mul_b256_slices_parallel({table.data(), g, kDoublingChunk}, {table.data() + g, g, kDoublingChunk}, r, s);
      continue;
    }
    for (size_t j = 0; j < g; ++j) {
      const B256 lo = table[j];
      table[g + j] = lo * r;
      table[j] = lo * s;
    }
  }
  return table;
}

std::vector<B256> eq_weights_window(const SkipWeights& point, uint64_t start, uint64_t period,
                                    const std::optional<B256>& base) {
  const uint64_t blocks = point.block_weights.size();
  if (blocks == 0) internal_fault("eq_weights_window: a claim point without block weights");
  if ((blocks & (blocks - 1)) != 0) internal_fault("eq_weights_window: block weights not a power of two");
  const uint64_t k = point.k();
  const uint64_t e = point.rest.size();
  const uint64_t t_vars = k + e;
  // The width test comes first to keep the shift defined; with 64 or more row bits no 64-bit start
  // reaches the table's end.
  const bool whole = t_vars < 64 && start >= (uint64_t{1} << t_vars);
  if (period == 0) {
    if (whole) internal_fault("eq_weights_window: a zero period over the whole table");
    return {};
  }
  const uint64_t p = period;

  // s_c = g^(2^c) and b_t = g^t; a missing entry is one.
  std::vector<B256> squares, powers;
  // Each later bit doubles the quotient, so a carry out of the residue at bit c is worth 2^c
  // periods of the final row: hence the factor squares[c].
  if (base) {
    squares.resize(t_vars);
    if (t_vars > 0) squares[0] = *base;
    for (uint64_t c = 1; c < t_vars; ++c) squares[c] = B256::square(squares[c - 1]);
    powers.resize(blocks);
    powers[0] = B256::one();
    for (uint64_t t = 1; t < blocks; ++t) powers[t] = powers[t - 1] * *base;
  }
  auto times_square = [&](const B256& v, uint64_t c) { return base ? v * squares[c] : v; };
  auto power = [&](uint64_t t) { return base ? powers[t] : B256::one(); };

  // Invariant over the bits read so far: cur[i] sums the prefixes below start's that have residue
  // i, s is the weight of start's own prefix and m its residue.
  std::vector<B256> cur(p), next(p);
  B256 s = B256::one();
  uint64_t m = 0;
  // Past the end, even the empty prefix counts as below start, and no prefix equals it.
  if (whole) {
    cur[0] = B256::one();
    s = B256::zero();
  }
  for (uint64_t c = t_vars; c-- > k;) {
    const B256 r = point.rest[c - k];
    const B256 one_r = r + B256::one();
    std::fill(next.begin(), next.end(), B256::zero());
    for (uint64_t i = 0; i < p; ++i) {
      if (cur[i].is_zero()) continue;
      const B256 lo = cur[i] * one_r;
      const B256 hi = cur[i] * r;
      // 2i + 1 is at most 2p - 1, so one subtraction reduces it. With p = 3 and i = 2, j is 4 then
      // 5: residues 1 and 2, one carry each.
      uint64_t j = 2 * i;
      if (j >= p) next[j - p] += times_square(lo, c);
      else next[j] += lo;
      j += 1;
      if (j >= p) next[j - p] += times_square(hi, c);
      else next[j] += hi;
    }
    m *= 2;
    const bool bit = c < 64 && ((start >> c) & 1) != 0;
    // A one bit in start puts the sibling prefix ending in zero below start; at a zero bit the
    // sibling lies past start and is dropped.
    if (bit) {
      const B256 below = s * one_r;
      if (m >= p) next[m - p] += times_square(below, c);
      else next[m] += below;
      m += 1;
      s = s * r;
    } else {
      s = s * one_r;
    }
    if (m >= p) {
      m -= p;
      s = times_square(s, c);
    }
    std::swap(cur, next);
  }

  // Spread each residue class of blocks over its rows: block offset i 2^k
  // lands on the residues (i 2^k + t) mod p.
  const uint64_t low_bit = p & (0 - p);
  // u is gcd(p, 2^k), so offsets mod p are multiples of u. With p = 6 and 4 rows a block, u is 2,
  // and i = 3 gives offset 12, q = 2 and slot 0, shared with i = 0.
  const uint64_t u = std::min(low_bit, blocks);
  std::vector<B256> spread(p / u);
  for (uint64_t i = 0; i < p; ++i) {
    if (cur[i].is_zero()) continue;
    const unsigned __int128 offset = static_cast<unsigned __int128>(i) * blocks;
    const uint64_t q = static_cast<uint64_t>(offset / p);
    const uint64_t e_index = static_cast<uint64_t>(offset % p) / u;
    spread[e_index] += cur[i] * power(q);
  }
  std::vector<B256> v(p);
  for (uint64_t ei = 0; ei < spread.size(); ++ei) {
    if (spread[ei].is_zero()) continue;
    for (uint64_t t = 0; t < blocks; ++t) {
      const uint64_t o = ei * u + t;
      v[o % p] += spread[ei] * point.block_weights[t] * power(o / p);
    }
  }
  const uint64_t tail = start % blocks;
  // The block holding start contributes just its rows before start.
  if (!s.is_zero()) {
    for (uint64_t t = 0; t < tail; ++t) {
      const unsigned __int128 o = static_cast<unsigned __int128>(m) * blocks + t;
      v[static_cast<uint64_t>(o % p)] += s * point.block_weights[t] * power(static_cast<uint64_t>(o / p));
    }
  }
  return v;
}

}  // namespace morvat
