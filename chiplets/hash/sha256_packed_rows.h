#pragma once

// The first zerocheck round of the SHA-256 kernel over chunks of 64 row
// pairs. Every bit cell is held over a chunk as two masks, its value at the
// pairs' first rows (m) and the difference to their second rows (d), so a
// cell along pair p's line is m + z d; a root L + X Y then has the line
// coefficients c0 = m(L) + m(X) m(Y), c1 = d(L) + m(X) d(Y) + d(X) m(Y),
// c2 = d(X) d(Y), one mask each for the 64 pairs, and its coefficient is
// added into a pair's three sums for every set bit. Only the 40 row
// transitions, which compare B32 values, are evaluated per pair in the field.
//
// Words whose 32 bits sit on one B32 column in coordinate order (the
// chiplet's expanded columns) are gathered a column at a time through bit
// transposes; others bit by bit. Pair weights follow the round evaluator
// (chunk_weights.h).

#include <cstdint>
#include <span>
#include <vector>

#include "chiplets/hash/sha256_kernel.h"
#include "field/binary_field.h"
#include "sumcheck/column_source.h"

namespace morvat {

bool sha256_packed_supported(const Sha256Kernel& kernel, std::span<const ColumnSource> sources);

// Round 0 only; chunks in order on one thread or on the pool.
void sha256_evaluate_packed(const Sha256Kernel& kernel, const PackedRoundArgs& args);

// What the chunks of one call share.
struct Sha256ChunkContext {
  const Sha256Kernel* kernel = nullptr;
  std::span<const ColumnSource> sources;
  uint64_t pair_count = 0;
  B256 start_value;
  size_t n_out = 0;
  B256 eq_scale;
  std::span<const B256> eq_point;
  std::span<const B256> points;  // from the third interpolation point on
  // Per round and wiring word: the B32 column its bits sit on in coordinate
  // order, or null when they do not.
  std::vector<const uint32_t*> word_columns;
  std::vector<uint64_t> word_masks;
  // Per position of the transitions' B32 cells: its column, length mask and
  // row shift (1 for a next-row cell); null for other positions.
  std::vector<const uint32_t*> cell_data;
  std::vector<uint64_t> cell_masks;
  std::vector<uint8_t> cell_shift;
  // sha256_subset_tables of the kernel.
  std::vector<B256> subset_tables;
};

// The word columns and the transitions' cells of the context, from the
// kernel's wiring and the sources; a transition cell of another kind than a
// B32 Column or ColumnNext is the fault "kh03".
void sha256_find_word_columns(Sha256ChunkContext& ctx);

// Chunk b's list of n_out values: entries 0 and 1 the start value, entry
// k + 2 the sum for point k of `points`.
std::vector<B256> sha256_packed_rows(const Sha256ChunkContext& ctx, uint64_t b);

}  // namespace morvat
