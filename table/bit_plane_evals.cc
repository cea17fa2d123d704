#include "table/bit_plane_evals.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "field/b256_dot.h"
#include "field/inverse.h"
#include "field/mul_batch.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"
#include "platform/wiping_vector.h"
#include "table/block_sums.h"
#include "table/internal/plane_sums.h"

namespace morvat {
namespace {

constexpr size_t kPlanes = 128;
// Rows generated and cut into plane bytes a step: 64 groups of 8.
constexpr uint64_t kStepRows = 512;

// Sums over the cells' own bits (polynomial form); the tower bits are a
// fixed GF(2)-linear image of them, applied to the sums once at the end.
struct Accumulator {
  std::vector<B256> value = std::vector<B256>(kPlanes);
  std::vector<B256> next = std::vector<B256>(kPlanes);
};

// Rows r .. r + 15 (16 bytes each) to plane bytes: out[g * 128 + b] bit i =
// bit b of row 8g + i, for the two groups g = 0, 1. A 16 x 16 byte transpose,
// then each byte's eight bits by shift and movemask.
void plane_bytes16(const B128* cells, uint8_t* out) {
  __m128i v[16];
  for (int i = 0; i < 16; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i));
  // Each round moves element (vector i, byte j) by one bit of the rotation
  // that four rounds make a transpose.
  for (int round = 0; round < 4; ++round) {
    __m128i t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm_unpacklo_epi8(v[i], v[i + 8]);
      t[2 * i + 1] = _mm_unpackhi_epi8(v[i], v[i + 8]);
    }
    for (int i = 0; i < 16; ++i) v[i] = t[i];
  }
  // v[j] now holds byte j of rows 0 .. 15: its top bits are bit 7 of that
  // byte in each row, and doubling every byte brings the next bit up.
  for (int j = 0; j < 16; ++j) {
    __m128i x = v[j];
#pragma GCC unroll 8
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(x));
      out[8 * j + bit] = static_cast<uint8_t>(m);
      out[kPlanes + 8 * j + bit] = static_cast<uint8_t>(m >> 8);
      x = _mm_add_epi8(x, x);
    }
    v[j] = _mm_setzero_si128();
  }
}

// Cells of rows [first, first + n) of the column; rows from num_rows on are zero.
void mask_cells(const MaskCipher& cipher, uint64_t unit, uint64_t num_rows, uint64_t first, uint64_t n, B128* out) {
  const uint64_t live = first >= num_rows ? 0 : std::min(n, num_rows - first);
  if (live > 0) aes128_counter_cells_b128(cipher, unit, first, out, live);
  std::fill(out + live, out + n, B128{});
}

inline bool bit_of(const B128& x, size_t b) { return ((b < 64 ? x.lo >> b : x.hi >> (b - 64)) & 1) != 0; }

// Blocks run two at a time, so that each group's table of subset sums is
// read once for both.
constexpr uint64_t kBlocksTogether = 2;

void run_blocks(const MaskCipher& cipher, uint64_t unit, uint64_t num_rows, const PointWeights& pw, uint64_t first,
                uint64_t end, Accumulator& acc) {
  const SplitEqWeights& w = pw.split();
  const detail::LowSubsetSums& sums = pw.low_sums();
  const uint64_t c = w.low.size(), r = w.high.size();
  const uint64_t step = std::min(c, kStepRows);
  // Whole 16-row pieces, one row beyond for the step's next-row sums.
  const uint64_t padded = (std::max<uint64_t>(step, 16) + 15) / 16 * 16;
  struct Lane {
    WipingVector<B128> cells;
    WipingVector<uint8_t> bytes;
    std::vector<B256> a = std::vector<B256>(kPlanes), a2 = std::vector<B256>(kPlanes);
    alignas(16) uint8_t after[kPlanes];
    B128 first_row;
  };
  std::vector<Lane> lanes(kBlocksTogether);
  for (Lane& l : lanes) {
    l.cells.assign(padded + 1, B128{});
    l.bytes.assign(padded / 8 * kPlanes, 0);
  }
  for (uint64_t h0 = first; h0 < end; h0 += kBlocksTogether) {
    const uint64_t count = std::min(kBlocksTogether, end - h0);
    for (uint64_t i = 0; i < count; ++i) {
      std::fill(lanes[i].a.begin(), lanes[i].a.end(), B256::zero());
      std::fill(lanes[i].a2.begin(), lanes[i].a2.end(), B256::zero());
    }
    for (uint64_t off = 0; off < c; off += step) {
      const uint64_t n = std::min(step, c - off);
      const bool more = off + n < c;
      detail::PlaneBlock views[kBlocksTogether];
      for (uint64_t i = 0; i < count; ++i) {
        Lane& l = lanes[i];
        std::fill(l.cells.begin(), l.cells.end(), B128{});
        mask_cells(cipher, unit, num_rows, (h0 + i) * c + off, n + (more ? 1 : 0), l.cells.data());
        if (off == 0) l.first_row = l.cells[0];
        if (more) {
          for (size_t b = 0; b < kPlanes; ++b) l.after[b] = static_cast<uint8_t>(bit_of(l.cells[n], b));
          l.cells[n] = B128{};  // outside this step's groups
        }
        for (uint64_t row = 0; row < n; row += 16) plane_bytes16(l.cells.data() + row, l.bytes.data() + row / 8 * kPlanes);
        views[i] = {l.bytes.data(), more ? l.after : nullptr, l.a.data(), l.a2.data()};
      }
      detail::add_plane_sums(w.low, sums, off / 8, (n + 7) / 8, std::span<const detail::PlaneBlock>(views, count),
                             kPlanes);
    }
    for (uint64_t i = 0; i < count; ++i) {
      Lane& l = lanes[i];
      const uint64_t hi = h0 + i;
      const B256 high = w.high[hi];
      const B256 wrap = w.low_last * w.high[(hi - 1) & (r - 1)];
      for (size_t b = 0; b < kPlanes; ++b) {
        acc.value[b] += l.a[b] * high;
        acc.next[b] += l.a2[b] * high;
        if (bit_of(l.first_row, b)) acc.next[b] += wrap;
      }
    }
  }
  for (Lane& l : lanes) {
    secure_wipe(l.after, sizeof l.after);
    secure_wipe(&l.first_row, sizeof l.first_row);
  }
}


// The phased form, for a low table that factors in groups of K rows,
// low[K g + i] = a[i] glow[g], K = 8, 16, 32 or 64 (an eq table does with any
// K up to its size, one whose skip block has K weights with that K and
// longer). Then every row's weight is a[i] G[g], G[g] = glow[g mod c/K]
// high[g div c/K], for row K g + i of the whole table, and so is its
// predecessor's for i >= 1: the next-row sums are the value sums read one row
// on, and both come from the per-phase sums
//   Y[p][i] = sum over groups g of bit p of row K g + i, times G[g]
// (i = K reads row K g + K). Eight consecutive groups share one table of the
// subset sums of their G, which serves all 128 planes and K + 1 phases, so a
// row costs 16 (K + 1) / K table reads for both sums.
struct Phased {
  uint64_t k = 0;  // rows a group
  std::vector<B256> a;
  std::vector<B256> glow;
};


std::optional<Phased> factor_in_groups(const std::vector<B256>& low, uint64_t k) {
  const size_t c = low.size();
  if (c < k || c % k != 0) return std::nullopt;
  size_t pivot = 0;
  while (pivot < c && low[pivot].is_zero()) ++pivot;
  if (pivot == c) return std::nullopt;
  const std::optional<B256> inv = b256_inverse(low[pivot]);
  if (!inv) return std::nullopt;
  const size_t i0 = pivot % k, g0 = pivot / k;
  Phased f;
  f.k = k;
  f.a.assign(low.begin() + static_cast<ptrdiff_t>(k * g0), low.begin() + static_cast<ptrdiff_t>(k * (g0 + 1)));
  f.glow.resize(c / k);
  for (size_t g = 0; g < c / k; ++g) f.glow[g] = low[k * g + i0] * *inv;
  for (size_t g = 0; g < c / k; ++g)
    for (size_t i = 0; i < k; ++i)
      if (low[k * g + i] != f.a[i] * f.glow[g]) return std::nullopt;
  return f;
}

// Groups of 16 first: against 8 they halve the table builds and the group
// weights a row and read 17 tables a row instead of 18, for 68 KiB of phase
// sums in place of 36; longer groups lose more on those sums than they gain.
std::optional<Phased> factor_low(const std::vector<B256>& low) {
  for (const uint64_t k : {16, 8, 32, 64})
    if (std::optional<Phased> f = factor_in_groups(low, k)) return f;
  return std::nullopt;
}

// Tables read together (32 KiB): a plane's sums are loaded and stored once
// for all four.
constexpr uint64_t kTablesTogether = 4;

// Phase K (rows K q + K) of a superblock: its phase 0 one group on, the
// next superblock's first row, `after`, in the last place.
void next_row_phase(const uint16_t* phase0, const B128& after, uint16_t* out) {
  alignas(16) uint8_t bytes[16];
  std::memcpy(bytes, &after, 16);
  const __m128i sel = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
  const __m128i keep = _mm_set1_epi16(0x0fe0), top = _mm_set1_epi16(0x1000);
  for (size_t j = 0; j < 16; ++j) {
    const __m128i o = _mm_and_si128(_mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(phase0 + 8 * j)), 1), keep);
    const __m128i b = _mm_set1_epi16(bytes[j]);
    const __m128i set = _mm_cmpeq_epi16(_mm_and_si128(b, sel), sel);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * j), _mm_or_si128(o, _mm_and_si128(set, top)));
  }
  secure_wipe(bytes, sizeof bytes);
}

// Y[p (K + 1) + i] over the superblocks [first, end) of 8 K rows.
void run_phased(const MaskCipher& cipher, uint64_t unit, uint64_t live, const SplitEqWeights& w, const Phased& f,
                uint64_t first, uint64_t end, std::vector<B256>& y) {
  const uint64_t k = f.k, phases = k + 1, super_rows = 8 * k;
  const uint64_t cg = w.low.size() / k, groups = cg * w.high.size();
  // Cells of rows [8 K h, 8 K (h + n)].
  WipingVector<B128> cells(super_rows * kTablesTogether + 1);
  WipingVector<uint16_t> index(kTablesTogether * phases * kPlanes);
  std::vector<B256> tables(256 * kTablesTogether), g(8 * kTablesTogether);
  for (uint64_t h = first; h < end; h += kTablesTogether) {
    const uint64_t n = std::min(kTablesTogether, end - h);
    const uint64_t row0 = super_rows * h, rows = super_rows * n + 1;
    mask_cells(cipher, unit, live, row0, rows, cells.data());
    for (uint64_t j = 0; j < n; ++j) {
      uint16_t* ix = index.data() + j * phases * kPlanes;
      plane_offsets_strided(cells.data() + super_rows * j, k, k, ix);
      next_row_phase(ix, cells[super_rows * (j + 1)], ix + k * kPlanes);
    }
    // The groups' weights, a run of one high weight at a time; none past the table.
    const uint64_t g0 = 8 * h, gn = 8 * n;
    for (uint64_t q = 0; q < gn;) {
      const uint64_t at = g0 + q;
      if (at >= groups) {
        std::fill(g.begin() + static_cast<ptrdiff_t>(q), g.begin() + static_cast<ptrdiff_t>(gn), B256::zero());
        break;
      }
      const uint64_t lo = at % cg, len = std::min({gn - q, cg - lo, groups - at});
      scale_b256_batch(f.glow.data() + lo, w.high[at / cg], g.data() + q, len);
      q += len;
    }
    for (uint64_t j = 0; j < n; ++j) subset_sums8_b256(g.data() + 8 * j, tables.data() + 256 * j);
    add_phase_table_rows_b256(tables.data(), n, index.data(), phases, kPlanes, y.data());
  }
}

std::optional<std::array<std::vector<B256>, 2>> phased_planes(const MaskCipher& cipher, uint64_t unit,
                                                             uint64_t num_rows, const SplitEqWeights& w) {
  const std::optional<Phased> f = factor_low(w.low);
  if (!f) return std::nullopt;
  const uint64_t c = w.low.size(), r = w.high.size(), total = c * r, live = std::min(num_rows, total);
  const uint64_t k = f->k, phases = k + 1;
  const uint64_t supers = (total / k + 7) / 8;
  const uint64_t tasks_wanted = 4 * current_num_threads();
  const uint64_t s = std::max<uint64_t>(1, (supers + tasks_wanted - 1) / tasks_wanted);
  const uint64_t tasks = (supers + s - 1) / s;
  // The sums combine by addition: any split and any order give the same.
  const std::vector<B256> y = par::reduce(
      tasks, std::vector<B256>(),
      [&](size_t t) {
        std::vector<B256> acc(kPlanes * phases);
        run_phased(cipher, unit, live, w, *f, t * s, std::min(supers, (t + 1) * s), acc);
        return acc;
      },
      [](std::vector<B256> x, const std::vector<B256>& z) {
        if (x.empty()) return z;
        for (size_t i = 0; i < z.size(); ++i) x[i] += z[i];
        return x;
      },
      1);
  std::array<std::vector<B256>, 2> out{std::vector<B256>(kPlanes), std::vector<B256>(kPlanes)};
  if (y.empty()) return out;
  for (size_t p = 0; p < kPlanes; ++p) {
    out[0][p] = dot_b256(f->a.data(), y.data() + p * phases, k);
    out[1][p] = dot_b256(f->a.data(), y.data() + p * phases + 1, k);
  }
  // The last row's successor is row 0: phase K of the last group read a zero
  // there, so its weight low_last high[r - 1] joins here.
  B128 first{};
  mask_cells(cipher, unit, live, 0, 1, &first);
  const B256 wrap = w.low_last * w.high[r - 1];
  for (size_t b = 0; b < kPlanes; ++b)
    if (bit_of(first, b)) out[1][b] += wrap;
  secure_wipe(&first, sizeof first);
  return out;
}

// Tower bit b of a cell is the sum of its bits k over the rows k of
// POLY_TO_TOWER with bit b set; so is each plane's sum.
std::vector<B256> to_tower_planes(const std::vector<B256>& raw) {
  std::vector<B256> out(kPlanes);
  for (size_t k = 0; k < kPlanes; ++k)
    for (size_t b = 0; b < kPlanes; ++b)
      if (bit_of(POLY_TO_TOWER[k], b)) out[b] += raw[k];
  return out;
}

}  // namespace

std::vector<B256Pair> bit_plane_evals(const MaskCipher& cipher, uint64_t unit, uint64_t num_rows,
                                      const SplitEqWeights& weights) {
  const uint64_t r = weights.high.size();
  std::vector<B256Pair> out(kPlanes);
  if (weights.low.empty() || r == 0) return out;
  if (const auto phased = phased_planes(cipher, unit, num_rows, weights)) {
    const std::vector<B256> value = to_tower_planes((*phased)[0]), next = to_tower_planes((*phased)[1]);
    for (size_t b = 0; b < kPlanes; ++b) out[b] = {value[b], next[b]};
    return out;
  }
  const PointWeights pw(weights);
  const uint64_t tasks_wanted = 4 * current_num_threads();
  const uint64_t s = std::max<uint64_t>(1, (r + tasks_wanted - 1) / tasks_wanted);
  const uint64_t tasks = (r + s - 1) / s;
  const Accumulator total = par::reduce(
      tasks, Accumulator{},
      [&](size_t t) {
        Accumulator acc;
        run_blocks(cipher, unit, num_rows, pw, t * s, std::min(r, (t + 1) * s), acc);
        return acc;
      },
      [](Accumulator x, const Accumulator& y) {
        for (size_t b = 0; b < kPlanes; ++b) {
          x.value[b] += y.value[b];
          x.next[b] += y.next[b];
        }
        return x;
      },
      1);
  const std::vector<B256> value = to_tower_planes(total.value), next = to_tower_planes(total.next);
  for (size_t b = 0; b < kPlanes; ++b) out[b] = {value[b], next[b]};
  return out;
}

}  // namespace morvat
