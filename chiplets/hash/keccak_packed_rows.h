#pragma once

// The packed path of the Keccak kernel: the first two zerocheck rounds over
// chunks of 64 row pairs, one bit of a 64-bit word per pair. Round 0 reads
// every cell as a bit (the pair's rows 2p and 2p + 1); round 1 reads every
// cell as the lazy fold e0 u + e1 u' of two bits, e0 = 1 + r and e1 = r the
// pending eq table of the one bound challenge, so the pair's cells are
// weighted sums of the bits of rows 4p .. 4p + 4. Per root the line
// coefficients (of 1, t, t^2) are masks computed with AND and XOR; a
// coefficient is added into a pair's sums for every set bit, and the field
// products by the points, the selector and the pair's Eq weight happen once
// per pair and point.
//
// Pair weights follow the round evaluator: the Eq source's rows 2p and
// 2p + 1 added, scale times the point's factors from coordinate 1 on.
//
// Lanes whose 64 bits sit on one B64 column in coordinate order (the
// chiplet's own layout) are read a column at a time through 64 x 64 bit
// transposes; any other bit-readable layout goes slot by slot. Both give the
// same words.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "chiplets/hash/keccak_kernel.h"
#include "field/binary_field.h"
#include "program/inline_kernel.h"
#include "sumcheck/column_source.h"

namespace morvat {

// The kernel's answer to supports_packed.
bool keccak_packed_supported(const KeccakKernel& kernel, uint64_t bound, std::span<const ColumnSource> sources);

// The kernel's evaluate_packed: chunks in order on one thread, or on the pool
// collected in chunk order; bound other than 0 and 1 does nothing.
void keccak_evaluate_packed(const KeccakKernel& kernel, const PackedRoundArgs& args);

// Bit j of the words: the source's bit at rows 128c + 2j (even) and
// 128c + 2j + 1 (odd), next-row kinds one row later, rows modulo the length.
// PackedBit of B32/B64, Bit Column and ColumnNext, PackedBitNext of B64; any
// other kind is the fault "kk02".
std::pair<uint64_t, uint64_t> keccak_bit_pair_words(std::span<const ColumnSource> sources, uint64_t slot, uint64_t c);

// Bit i: the coordinate of a PackedBitFolded view's column at row
// next + o + 4 (64c + d + i), modulo the length; any other kind is "kk04".
uint64_t keccak_folded_bit_word(std::span<const ColumnSource> sources, uint64_t slot, uint64_t c, uint64_t o,
                                uint64_t d);

// What every chunk of one evaluate_packed call shares.
struct KeccakPackedEnv {
  const KeccakKernel* kernel = nullptr;
  std::span<const ColumnSource> sources;
  uint64_t pair_count = 0;
  B256 eq_scale;
  std::span<const B256> eq_point;
  B256 e0, e1;                      // round 1 only
  std::span<const B256> selector;   // round 1 only: the selector's ExtOwned values
  std::span<const B256> points;     // at most 16
  size_t n_out = 0;
  bool lane_layout = false;
};

// Working arrays of one chunk (about 150 KB), reused from chunk to chunk.
struct KeccakChunkWork {
  KeccakChunkWork();
  std::vector<uint64_t> words;  // 9 x 1600 bit words
  std::vector<B256> sums;       // 13 x 64
};

// The chunk's sums: a vector of n_out values, zero but from entry 2 (round 0)
// or entry 1 (round 1) on, one entry per point.
std::vector<B256> keccak_chunk_rows(const KeccakPackedEnv& env, uint64_t c, KeccakChunkWork& work);
std::vector<B256> keccak_chunk_folded(const KeccakPackedEnv& env, uint64_t c, KeccakChunkWork& work);

}  // namespace morvat
