/*
 * Runs several consecutive transform layers in one sweep over memory. group_pass splits the data
 * by top block while budget remains, fills one twiddle table per block and describes the block as
 * evenly spaced rows. group_split_columns then divides those rows by column, and group_chunk
 * gathers a bundle of columns into a contiguous stack buffer, has group_butterflies transform it
 * there and copies it back. Parallel branches write disjoint elements and only read the shared
 * twiddles and context.
 */
#include "field/multi_column_ntt.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>

#include "field/additive_ntt.h"
#include "field/ntt_butterfly.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"

namespace morvat {
namespace {

size_t group_layers(const LayerGroup& g) {
  if (g.top <= g.bottom || g.top - g.bottom > kGroupMaxLayers) internal_fault("group pass: a group of 1 to 5 layers");
  return static_cast<size_t>(g.top - g.bottom);
}

// Vector moves: GCC turns a memcpy of this size into a string move, which is
// slow to start for 512 bytes.
inline void copy_run(B256* dst, const B256* src, size_t n) {
  const __m128i* s = reinterpret_cast<const __m128i*>(src);
  __m128i* d = reinterpret_cast<__m128i*>(dst);
#pragma GCC unroll 8
  // Each B256 moves as two 128-bit halves, hence 2 * n steps; the unaligned forms ask no alignment
  // of the rows.
  for (size_t i = 0; i < 2 * n; ++i) _mm_storeu_si128(d + i, _mm_loadu_si128(s + i));
}

}  // namespace

void group_pass(const LayerGroup& group, B256* data, size_t len, uint64_t first_top_block, size_t budget,
                const GroupContext& ctx) {
  const size_t layers = group_layers(group);
  // Counts whole top blocks only, so len must be a multiple of 2^top: a shorter tail is not
  // visited.
  const size_t d = len >> group.top;
  if (d >= 2 && budget >= 2) {
    const size_t first = d / 2;
    const size_t b1 = budget / 2;
    const size_t top_len = size_t{1} << group.top;
    par::join([&] { group_pass(group, data, first * top_len, first_top_block, b1, ctx); },
              [&] {
                // The second half keeps its global block index, so its twiddles match those of an
                // unsplit pass.
                group_pass(group, data + first * top_len, len - first * top_len, first_top_block + first,
                           budget - b1, ctx);
              });
    return;
  }
  const size_t rows = size_t{1} << layers;
  const size_t row_len = size_t{1} << group.bottom;
  for (size_t u = 0; u < d; ++u) {
    const uint64_t g = first_top_block + u;
    alignas(64) std::array<B256, kGroupTwiddleSlots> twiddles{};
    for (uint64_t i = group.bottom; i < group.top; ++i) {
      const uint64_t level = group.top - i - 1;
      const uint64_t blocks = uint64_t{1} << level;
      // Layer i has 2^level blocks inside this top block, numbered globally from g << level. With
      // bottom 3, top 5 and g = 2, layer 4 fills slot 0 from block 2, and layer 3 fills slots 1
      // and 2 from blocks 4 and 5.
      for (uint64_t j = 0; j < blocks; ++j)
        twiddles[blocks - 1 + j] = ctx.ntt.block_twiddle(ctx.offsets, static_cast<uint32_t>(i), (g << level) + j);
    }
    std::array<GroupRow, kGroupMaxRows> list;
    B256* block = data + (u << group.top);
    for (size_t r = 0; r < rows; ++r) list[r] = {block + r * row_len, row_len};
    // A budget above 1 gets here only when d is 1, so the column split is what spends it.
    group_split_columns(group, std::span<const GroupRow>(list.data(), rows), twiddles.data(), budget, ctx);
  }
}

void group_split_columns(const LayerGroup& group, std::span<const GroupRow> rows, const B256* twiddles,
                         size_t budget, const GroupContext& ctx) {
  if (group_layers(group) > kGroupMaxLayers || rows.size() > kGroupMaxRows)
    internal_fault("group pass: more than 32 rows");
  const size_t len = rows.empty() ? 0 : rows[0].length;
  // From 32 columns on, each half still fills a 16-column bundle.
  if (len > 31 && budget > 1) {
    std::array<GroupRow, kGroupMaxRows> first, second;
    const size_t h = len / 2;
    for (size_t r = 0; r < rows.size(); ++r) {
      first[r] = {rows[r].data, h};
      second[r] = {rows[r].data + h, len - h};
    }
    const size_t b1 = budget / 2;
    par::join(
        [&] { group_split_columns(group, std::span<const GroupRow>(first.data(), rows.size()), twiddles, b1, ctx); },
        [&] {
          group_split_columns(group, std::span<const GroupRow>(second.data(), rows.size()), twiddles, budget - b1,
                              ctx);
        });
    return;
  }
  group_chunk(group, rows, rows.size(), twiddles, ctx);
}

void group_chunk(const LayerGroup& group, std::span<const GroupRow> rows, size_t num_rows, const B256* twiddles,
                 const GroupContext& ctx) {
  if (num_rows == 0) return;
  const size_t len = rows[0].length;
  // The row length must be a multiple of c, because the loop below stops before a partial run: 24
  // would leave the last 8 columns untouched. The halved powers of two that come from group_pass
  // qualify.
  const size_t c = std::min(kGroupColumns, len);
  if (num_rows * c > kGroupBufferElements) internal_fault("group pass: gather buffer overflow");
  alignas(64) std::array<B256, kGroupBufferElements> buffer;
  for (size_t col = 0; col + c <= len; col += c) {
    // The rows lie a power of two apart, beyond what the hardware prefetchers
    // follow: ask for the next run while this one is in the buffer.
    if (col + 2 * c <= len) {
      for (size_t r = 0; r < num_rows; ++r) {
        const char* next = reinterpret_cast<const char*>(rows[r].data + col + c);
        for (size_t off = 0; off < c * sizeof(B256); off += 64) _mm_prefetch(next + off, _MM_HINT_T0);
      }
    }
    for (size_t r = 0; r < num_rows; ++r) copy_run(&buffer[r * c], rows[r].data + col, c);
    group_butterflies(group, buffer.data(), num_rows * c, c, twiddles, ctx);
    for (size_t r = 0; r < num_rows; ++r) copy_run(rows[r].data + col, &buffer[r * c], c);
  }
  // The rows may be witness values.
  secure_wipe(buffer.data(), num_rows * c * sizeof(B256));
}

void group_butterflies(const LayerGroup& group, B256* buffer, size_t count, size_t columns, const B256* twiddles,
                       const GroupContext& ctx) {
  const size_t layers = group_layers(group);
  if (count != (columns << layers)) internal_fault("group pass: buffer is not R x C");
  const auto level = [&](size_t k) {
    const uint32_t layer = static_cast<uint32_t>(group.top - 1 - k);
    const size_t blocks = size_t{1} << k;
    // With 3 layers and 16 columns, level 0 is one block with half 64 and level 2 is four blocks
    // with half 16. Both cover all 128 elements.
    const ButterflyRun r{buffer, blocks, columns << (layers - 1 - k), twiddles + (blocks - 1), B128{},
                         ctx.offsets.s[layer].c1, ctx.offsets.k_s1[layer]};
    if (group.forward) {
      ntt_forward_run(r);
    } else {
      ntt_inverse_run(r);
    }
  };
  if (group.forward) {
    for (size_t k = 0; k < layers; ++k) level(k);
  } else {
    for (size_t k = layers; k-- > 0;) level(k);
  }
}

}  // namespace morvat
