/*
 * Forward transform over the lane fields, run in place as layers of butterflies with the top layer
 * first, because each layer consumes what the one above it wrote. A full run goes through
 * ntt_top_layers, which sweeps memory in groups of up to five layers, and then ntt_low_layers,
 * which finishes each cache-sized chunk by itself. Both take their cut from lane_chunk_log, so
 * they must be given the same a. Inside a group pass, twiddles are computed once per top block,
 * rows are gathered into a small stack buffer, transformed there and written back. Work is split
 * only along blocks or columns that share no elements, so tasks never write the same place.
 */
#include "field/lane_ntt.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "field/lane_ntt_butterfly.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"
#include "platform/worker_pool.h"

namespace morvat {
namespace {

template <class F>
F offset_of(std::span<const F> offsets, uint64_t layer) {
  if (layer >= offsets.size()) internal_fault("lane NTT: layer index outside the offsets slice");
  return offsets[layer];
}

// The length must be a power of two because block indices are reduced with the mask table_len - 1
// and the bits above it are handled apart, from bit t up.
uint64_t table_log_of(uint64_t table_len) {
  if (table_len == 0 || !std::has_single_bit(table_len)) internal_fault("lane NTT: empty or uneven twiddle table");
  return static_cast<uint64_t>(std::countr_zero(table_len));
}

// With t = 10, block k = 1029 is 1024 + 5: the table gives entry 5, and high sees k >> 10 = 1,
// whose bit 0 selects beta_11.
template <class F>
struct TableRule {
  std::span<const F> offsets;
  const LaneNttDomain<F>& domain;
  // Must be the log of domain.table_len, since it decides which bits of k the table covers and
  // which are left to high.
  uint64_t t;

  // Sum of beta_(t+1+r) over the set bits r of k >> t: the part of a twiddle
  // beyond the table, shared by a run of consecutive blocks.
  F high(uint64_t k) const { return t >= 64 ? F{} : lane_basis_sum(domain.basis, k >> t, t + 1); }
  F operator()(uint64_t layer, uint64_t k) const {
    return offset_of(offsets, layer) + domain.table[k & (domain.table_len - 1)] + high(k);
  }
};

// Needs no table: bit r of k selects beta_(r+1), the same sum that TableRule splits in two, so
// both rules give equal twiddles for a table built by lane_twiddle_table.
template <class F>
struct BasisRule {
  std::span<const F> offsets;
  const CantorBasis<F>& basis;

  F operator()(uint64_t layer, uint64_t k) const { return offset_of(offsets, layer) + lane_basis_sum(basis, k, 1); }
};

// One top block's rows: count rows of `length` elements, `stride` apart.
template <class F>
struct LaneRows {
  F* first = nullptr;
  // Stays at the full row length when a column split shortens length, so a narrowed view still
  // steps from row to row correctly.
  size_t stride = 0;
  size_t count = 0;
  size_t length = 0;
};

// Where a pass gathers its rows from: the data itself, or (source set) the
// source at the same element indices, base being element 0 of the data.
template <class F>
struct LaneGather {
  const LaneSource<F>* source = nullptr;
  const F* base = nullptr;
  uint64_t offset = 0;  // the source index of base
};

size_t group_layers(const LayerGroup& g) {
  if (g.forward != 1) internal_fault("lane group pass: forward direction only");
  // The order test comes first, as the unsigned difference would wrap if top were below bottom.
  if (g.top <= g.bottom || g.top - g.bottom > kGroupMaxLayers) internal_fault("lane group pass: a group of 1 to 5 layers");
  return static_cast<size_t>(g.top - g.bottom);
}

// Vector moves: GCC turns a memcpy of a 512-byte run into a string move, which
// is slow to start.
inline void copy_run(void* dst, const void* src, size_t bytes) {
  // Short rows end up here: two B32 elements, for example, are only 8 bytes.
  if (bytes % 16 != 0) {
    std::memcpy(dst, src, bytes);
    return;
  }
  // Unaligned loads and stores are used, so the rows need no 16-byte alignment.
  const __m128i* s = static_cast<const __m128i*>(src);
  __m128i* d = static_cast<__m128i*>(dst);
#pragma GCC unroll 8
  for (size_t i = 0; i < bytes / 16; ++i) _mm_storeu_si128(d + i, _mm_loadu_si128(s + i));
}

// The group's layers on the gather buffer of R = 2^layers rows of W elements:
// level l is layer top - 1 - l, 2^l blocks of W 2^(layers - l) elements, block
// g with twiddle slot 2^l - 1 + g.
template <class F>
void ntt_tile_layers(F* buffer, size_t width, size_t layers, const F* slots) {
  for (size_t l = 0; l < layers; ++l) {
    const size_t blocks = size_t{1} << l;
    // For five layers of B32 with width 128, level 0 is one block of half size 2048 using slot 0,
    // and level 4 is 16 blocks of half size 128 using slots 15 to 30. The last field is zero
    // because the slots already hold complete twiddles.
    lane_forward_run(LaneRun<F>{buffer, blocks, width << (layers - 1 - l), slots + (blocks - 1), F{}});
  }
}

// Works through the rows one narrow column strip at a time. A strip is gathered so that its rows
// lie next to each other, all layers of the group run on it, and it goes back to where it belongs
// in the data, even when the input came from a source.
template <class F>
void ntt_group_tiles(const LaneRows<F>& rows, size_t layers, const F* slots, const LaneGather<F>& from) {
  using Sizes = LaneNttSizes<F>;
  // Row lengths here are powers of two, also after column splits, so w divides the length and the
  // loop leaves no columns over.
  const size_t w = std::min(rows.length, Sizes::kRunWidth);
  // The largest group fits exactly: 32 rows of 512 bytes fill the 16 KiB buffer.
  if (rows.count * w > Sizes::kBufferElements) internal_fault("lane group pass: gather buffer overflow");
  alignas(64) F buffer[Sizes::kBufferElements];
  const size_t bytes = w * sizeof(F);
  for (size_t col = 0; col + w <= rows.length; col += w) {
    // The rows lie a power of two apart, beyond what the hardware prefetchers
    // follow: ask for the next run while this one is in the buffer.
    if (from.source != nullptr) {
      // rows.first has moved with the block and column splits while from.base has not, so their
      // distance recovers the element index within the data, and offset turns that into the
      // source's index.
      const uint64_t at = from.offset + static_cast<uint64_t>(rows.first - from.base) + col;
      for (size_t r = 0; r < rows.count; ++r) from.source->read(from.source->ctx, at + r * rows.stride, buffer + r * w, w);
    } else {
      // The last strip has no successor in these rows, so nothing is requested for it.
      if (col + 2 * w <= rows.length) {
        for (size_t r = 0; r < rows.count; ++r) {
          const char* next = reinterpret_cast<const char*>(rows.first + r * rows.stride + col + w);
          for (size_t off = 0; off < bytes; off += 64) _mm_prefetch(next + off, _MM_HINT_T0);
        }
      }
      for (size_t r = 0; r < rows.count; ++r) copy_run(buffer + r * w, rows.first + r * rows.stride + col, bytes);
    }
    ntt_tile_layers(buffer, w, layers, slots);
    for (size_t r = 0; r < rows.count; ++r) copy_run(rows.first + r * rows.stride + col, buffer + r * w, bytes);
  }
  // The rows may be witness values.
  secure_wipe(buffer, rows.count * bytes);
}

// Butterflies pair elements of the same column in different rows, so column halves are independent
// and may run at once; both only read the shared slots.
template <class F>
void ntt_group_columns(const LaneRows<F>& rows, size_t layers, const F* slots, size_t budget,
                       const LaneGather<F>& from) {
  if (rows.count > kGroupMaxRows) internal_fault("lane group pass: more than 32 rows");
  // Rows that split are at least 1 KiB long, so a half never falls below one 512-byte run.
  if (rows.length > LaneNttSizes<F>::kColumnSplitAbove && budget > 1) {
    const size_t h = rows.length / 2;
    const LaneRows<F> first{rows.first, rows.stride, rows.count, h};
    const LaneRows<F> second{rows.first + h, rows.stride, rows.count, rows.length - h};
    // The two shares add up to the whole budget, also when it is odd: 5 becomes 2 and 3.
    const size_t b1 = budget / 2;
    par::join([&] { ntt_group_columns(first, layers, slots, b1, from); },
              [&] { ntt_group_columns(second, layers, slots, budget - b1, from); });
    return;
  }
  ntt_group_tiles(rows, layers, slots, from);
}

// One top block of global index q: its twiddles in heap order, then its rows.
template <class F, class Rule>
void ntt_group_stage(const LayerGroup& g, F* block, uint64_t q, size_t budget, const Rule& rule,
                     const LaneGather<F>& from) {
  const size_t layers = group_layers(g);
  alignas(64) F slots[kGroupTwiddleSlots] = {};
  // Layer i splits top block q into 2^level blocks whose global indices start at q << level. For
  // the group [10, 15) with q = 3, layer 12 has level 2, so blocks 12 to 15 fill slots 3 to 6.
  for (uint64_t i = g.bottom; i < g.top; ++i) {
    const uint64_t level = g.top - 1 - i;
    const uint64_t blocks = uint64_t{1} << level;
    for (uint64_t j = 0; j < blocks; ++j) slots[blocks - 1 + j] = rule(i, (q << level) + j);
  }
  // Elements 2^bottom apart are the closest pairs this group combines, which makes that distance
  // the row length; the rows of a block are contiguous, hence stride and length start out equal.
  const size_t row_len = size_t{1} << g.bottom;
  ntt_group_columns(LaneRows<F>{block, row_len, size_t{1} << layers, row_len}, layers, slots, budget, from);
}

template <class F, class Rule>
void group_pass(const LayerGroup& g, F* data, size_t len, uint64_t first, size_t budget, const Rule& rule,
                const LaneGather<F>& from = {}) {
  // Called for its checks alone, before g.top is used as a shift count.
  group_layers(g);
  if (g.top >= 64) return;  // no whole top block fits in memory
  // Rounds down, so a partial top block at the end is left untouched.
  const size_t n = len >> g.top;
  if (n >= 2 && budget >= 2) {
    const size_t half = n / 2;
    const size_t b1 = budget / 2;
    // The cut falls on a block boundary, and the second half advances its global index by the
    // blocks skipped; otherwise it would use the first half's twiddles.
    const size_t cut = half << g.top;
    par::join([&] { group_pass(g, data, cut, first, b1, rule, from); },
              [&] { group_pass(g, data + cut, len - cut, first + half, budget - b1, rule, from); });
    return;
  }
  // Either one block at most is left, which may spend the whole budget on column splits, or the
  // budget is too small to split anything.
  for (size_t q = 0; q < n; ++q) ntt_group_stage(g, data + (q << g.top), first + q, budget, rule, from);
}

uint64_t checked_log(size_t len, uint64_t a) {
  if (a > 64) internal_fault("lane NTT: log length above 64");
  // Testing a first keeps the shift defined, as shifting by 64 is not; a = 64 therefore faults
  // here too.
  if (a >= 64 || len != (size_t{1} << a)) internal_fault("lane NTT: data length is not 2^a");
  return a;
}

}  // namespace

template <class F>
std::vector<F> lane_twiddle_table(const CantorBasis<F>& basis, uint64_t m) {
  // Layer 0 has the most blocks, 2^(m-1), so m - 1 index bits are enough; the cap keeps the table
  // at 1024 entries and leaves higher bits to TableRule::high.
  const uint64_t t = m == 0 ? 0 : std::min<uint64_t>(m - 1, 10);
  std::vector<F> table(size_t{1} << t);
  for (uint64_t j = 1; j <= t; ++j) {
    const size_t have = size_t{1} << (j - 1);
    const F b = lane_basis_sum(basis, 1, j);
    // At j = 3, entries 4 to 7 become entries 0 to 3 plus beta_3, so entry 5 is beta_1 + beta_3,
    // matching the set bits of 5.
    for (size_t e = 0; e < have; ++e) table[have + e] = table[e] + b;
  }
  return table;
}

template <class F>
LaneOffsets<F> lane_layer_offsets(F shift, uint64_t m) {
  if (m > 64) internal_fault("lane NTT: more than 64 layer offsets");
  LaneOffsets<F> s{};
  // Leaves before s[0] is set, so an empty transform gets no shift at all.
  if (m == 0) return s;
  s[0] = shift;
  for (uint64_t i = 1; i < m; ++i) s[i] = s[i - 1] * s[i - 1] + s[i - 1];
  return s;
}

template <class F>
F lane_basis_sum(const CantorBasis<F>& basis, uint64_t bits, uint64_t first) {
  F acc{};
  // Each round clears the lowest set bit. With bits = 5 and first = 3, slots 3 and 5 are added;
  // with bits = 0 the basis is not touched.
  for (; bits != 0; bits &= bits - 1) {
    const uint64_t slot = first + static_cast<uint64_t>(std::countr_zero(bits));
    if (slot >= 64) internal_fault("lane NTT: twiddle needs a basis slot above 63");
    if (slot >= basis.dim) internal_fault("lane NTT: twiddle needs a basis element beyond the basis dimension");
    acc = acc + basis.elements[slot];
  }
  return acc;
}

template <class F>
void ntt_layer(const LaneNttDomain<F>& domain, std::span<F> data, uint64_t first_block, F offset, uint64_t half) {
  if (half == 0) internal_fault("lane NTT: half size of zero");
  const uint64_t t = table_log_of(domain.table_len);
  // Covers data shorter than one block, and also keeps 2 * h below from overflowing.
  if (half > data.size() / 2) return;
  const size_t h = static_cast<size_t>(half);
  const size_t blocks = data.size() / (2 * h);
  const uint64_t period = domain.table_len;
  // Only high is used from this rule, since the caller passes the layer offset directly; the empty
  // offsets span would fault in operator().
  const TableRule<F> rule{{}, domain, t};
  // Runs of blocks inside one table period share the high part of the twiddle.
  for (size_t n = 0; n < blocks;) {
    const uint64_t k = first_block + n;
    const uint64_t idx = k & (period - 1);
    // With a 1024-entry table, first_block = 1020 and 10 blocks, the first run takes 4 blocks from
    // entry 1020, and the second takes 6 from entry 0 with beta_11 added to its offset.
    const size_t run = static_cast<size_t>(std::min<uint64_t>(blocks - n, period - idx));
    lane_forward_run(LaneRun<F>{data.data() + 2 * h * n, run, h, domain.table + idx, offset + rule.high(k)});
    n += run;
  }
}

template <class F>
void ntt_layers_sequential(std::span<F> data, const LaneNttDomain<F>& domain, std::span<const F> offsets,
                           uint64_t a) {
  checked_log(data.size(), a);
  for (uint64_t i = a; i-- > 0;) ntt_layer(domain, data, 0, offset_of(offsets, i), uint64_t{1} << i);
}

template <class F>
void ntt_low_layers(std::span<F> data, uint64_t first_chunk, uint64_t d, const LaneNttDomain<F>& domain,
                    std::span<const F> offsets) {
  if (d >= 64) internal_fault("lane NTT: chunk log of 64 or more");
  // Checked once here, which lets the loop below index offsets[i] directly.
  if (d > offsets.size()) internal_fault("lane NTT: layer index outside the offsets slice");
  // The result is dropped; the call rejects a bad table before any parallel work starts.
  table_log_of(domain.table_len);
  const size_t chunk = size_t{1} << d;
  const size_t chunks = data.size() / chunk;
  par::for_each_index(chunks, [&](size_t c) {
    const std::span<F> piece = data.subspan(c * chunk, chunk);
    // At layer i a chunk holds 2^(d-1-i) blocks, so its first global block is the chunk index
    // times that. With d = 14, chunk 3 starts layer 12 at block 6.
    for (uint64_t i = d; i-- > 0;)
      ntt_layer(domain, piece, (first_chunk + c) << (d - 1 - i), offsets[i], uint64_t{1} << i);
  });
}

template <class F>
uint64_t lane_chunk_log(uint64_t a) {
  // A group of one or two layers above the chunks would be a pass over the
  // whole array for those layers alone, and on the pool the passes, not the
  // products, are what saturates: the chunks take them (up to four times
  // the size, 256 KiB, still inside a core's L2).
  const uint64_t c = std::min(a, LaneNttSizes<F>::kChunkLog);
  // For B32, where c is 14, a = 20 leaves rest 1 and gives chunks of log 15 with one full group
  // above; a = 22 leaves rest 3 and keeps 14, with groups of five and three.
  const uint64_t rest = a > c ? (a - c) % kGroupMaxLayers : 0;
  return rest == 1 || rest == 2 ? c + rest : c;
}

template <class F>
uint64_t lane_first_group_bottom(uint64_t a) {
  const uint64_t d = lane_chunk_log<F>(a);
  // Must follow the same rule as the walk in ntt_group_layers, as callers may pass this value as
  // hi or lo. For B32, a = 22 gives 17, while a = 18 is held at the chunk log 14.
  return a <= d ? a : std::max(a >= kGroupMaxLayers ? a - kGroupMaxLayers : 0, d);
}

template <class F>
void ntt_group_layers(std::span<F> data, uint64_t first, const LaneNttDomain<F>& domain, std::span<const F> offsets,
                      uint64_t a, uint64_t hi, uint64_t lo, const LaneSource<F>* source) {
  // a is tested first because the shifts by hi and a below rely on both being under 64.
  if (a >= 64 || hi > a || lo > hi || a > offsets.size()) internal_fault("lane NTT: group layers outside the transform");
  const uint64_t d = lane_chunk_log<F>(a);
  if (lo < d) internal_fault("lane NTT: group layers below the chunks");
  const uint64_t block = uint64_t{1} << hi;
  // first must be a multiple of the block size so that first >> top is an exact global block index
  // for each group that runs.
  if (first % block != 0 || data.size() % block != 0 || first + data.size() > (uint64_t{1} << a))
    internal_fault("lane NTT: group layers on a slice of partial blocks");
  const uint64_t t = table_log_of(domain.table_len);
  par::on_pool([&] {
    // Allows more pieces than threads, which leaves the pool room to even out the load.
    const size_t budget = 8 * current_num_threads();
    const TableRule<F> rule{offsets, domain, t};
    LaneGather<F> from{source, data.data(), first};
    // Groups of five from the top of the transform; the last starts at d and
    // may be shorter. Only those inside [lo, hi) run, and their boundaries
    // must fall on hi and lo.
    for (uint64_t top = a; top > d;) {
      const uint64_t bottom = std::max(top >= kGroupMaxLayers ? top - kGroupMaxLayers : 0, d);
      if (top <= hi && bottom >= lo) {
        group_pass(LayerGroup{bottom, top, 1}, data.data(), data.size(), first >> top, budget, rule, from);
        // After the first pass data holds partly transformed values; reading the source again
        // would overwrite them with the raw input.
        from = {};
      } else if ((top > hi && bottom < hi) || (top > lo && bottom < lo)) {
        internal_fault("lane NTT: group layers that cut a group");
      }
      top = bottom;
    }
  });
}

template <class F>
void ntt_top_layers(std::span<F> data, const LaneNttDomain<F>& domain, std::span<const F> offsets, uint64_t a,
                    const LaneSource<F>* source) {
  checked_log(data.size(), a);
  if (a > offsets.size()) internal_fault("lane NTT: layer index outside the offsets slice");
  const uint64_t d = lane_chunk_log<F>(a);
  if (a > d) {
    ntt_group_layers(data, 0, domain, offsets, a, a, d, source);
  } else if (source != nullptr) {
    // No group pass will gather the input here, so it is copied instead, in pieces of at most 16
    // KiB to respect the limit promised to LaneSource::read.
    par::for_each_chunk(data.size(), LaneNttSizes<F>::kBufferElements, [&](size_t lo, size_t hi) {
      source->read(source->ctx, lo, data.data() + lo, hi - lo);
    });
  }
}

template <class F>
void ntt_schedule(std::span<F> data, const LaneNttDomain<F>& domain, std::span<const F> offsets, uint64_t a) {
  checked_log(data.size(), a);
  par::on_pool([&] {
    // F is spelled out because it cannot be deduced from a null pointer argument.
    ntt_top_layers<F>(data, domain, offsets, a, nullptr);
    ntt_low_layers(data, 0, lane_chunk_log<F>(a), domain, offsets);
  });
}

template <class F>
void ntt_group_pass(const LayerGroup& group, std::span<F> data, uint64_t first_top_block, size_t budget,
                    const LaneTableTwiddles<F>& twiddles) {
  // The table's log is worked out and checked once here, then carried by the rule for the whole
  // pass.
  const TableRule<F> rule{twiddles.offsets, twiddles.domain, table_log_of(twiddles.domain.table_len)};
  group_pass(group, data.data(), data.size(), first_top_block, budget, rule);
}

template <class F>
void ntt_group_pass_basis(const LayerGroup& group, std::span<F> data, uint64_t first_top_block, size_t budget,
                          const LaneBasisTwiddles<F>& twiddles) {
  const BasisRule<F> rule{twiddles.offsets, twiddles.basis};
  group_pass(group, data.data(), data.size(), first_top_block, budget, rule);
}

// The templates are defined in this source file, so other files can link only against the
// instances listed here; a new public template needs its own entry.
#define MORVAT_LANE_NTT_INSTANCES(F)                                                                              \
  template std::vector<F> lane_twiddle_table(const CantorBasis<F>&, uint64_t);                                  \
  template LaneOffsets<F> lane_layer_offsets(F, uint64_t);                                                      \
  template F lane_basis_sum(const CantorBasis<F>&, uint64_t, uint64_t);                                        \
  template void ntt_layer(const LaneNttDomain<F>&, std::span<F>, uint64_t, F, uint64_t);                        \
  template void ntt_layers_sequential(std::span<F>, const LaneNttDomain<F>&, std::span<const F>, uint64_t);     \
  template void ntt_low_layers(std::span<F>, uint64_t, uint64_t, const LaneNttDomain<F>&, std::span<const F>);  \
  template uint64_t lane_chunk_log<F>(uint64_t);                                                                \
  template uint64_t lane_first_group_bottom<F>(uint64_t);                                                       \
  template void ntt_group_layers(std::span<F>, uint64_t, const LaneNttDomain<F>&, std::span<const F>, uint64_t, \
                                 uint64_t, uint64_t, const LaneSource<F>*);                                     \
  template void ntt_top_layers(std::span<F>, const LaneNttDomain<F>&, std::span<const F>, uint64_t,             \
                               const LaneSource<F>*);                                                           \
  template void ntt_schedule(std::span<F>, const LaneNttDomain<F>&, std::span<const F>, uint64_t);              \
  template void ntt_group_pass(const LayerGroup&, std::span<F>, uint64_t, size_t, const LaneTableTwiddles<F>&); \
  template void ntt_group_pass_basis(const LayerGroup&, std::span<F>, uint64_t, size_t, const LaneBasisTwiddles<F>&);

MORVAT_LANE_NTT_INSTANCES(B32)
MORVAT_LANE_NTT_INSTANCES(B64)
MORVAT_LANE_NTT_INSTANCES(B128)

#undef MORVAT_LANE_NTT_INSTANCES

}  // namespace morvat
