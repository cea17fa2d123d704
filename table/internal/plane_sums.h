#pragma once

// Weighted sums of bit planes over one block of a claim point's low table:
// for plane p with bits b_j (j < c, row j of the block),
//   S[p]  = sum over j of b_j low[j],
//   S'[p] = sum over j >= 1 of b_j low[j - 1]  (the next-row weights).
// A plane is handed over as bytes, byte g holding the bits of rows 8g .. 8g+7
// (bit i for row 8g + i). With the subset sums of every eight consecutive low
// weights (the Four Russians' tables) a byte costs one table read per sum
// instead of one addition per set bit; S' reads the same tables with the
// plane shifted by one row. Values only: bits are the rows' own, so plane
// bytes and scratch holding them are wiped by their owners.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"

namespace morvat::detail {

// Subset sums of the low weights: entry 256 g + s is the sum of low[8g + i]
// over the set bits i of s (1 KiB a weight). A long low table that factors as
// low[j + 64 m] = inner[j] outer[m] (an eq table does, and so does one with a
// skip block of at most 64 weights) keeps the 8 KiB of tables of its inner
// 64 weights only, and each 64-row piece's sums take its outer weight: the
// tables then stay in the second cache level. Empty for tables of fewer than
// 8 weights, and for long ones that do not factor (more than
// kMaxTabledWeights), whose sums take the direct form.
struct LowSubsetSums {
  static constexpr size_t kMaxTabledWeights = size_t{1} << 12;
  static constexpr size_t kFactorFrom = size_t{1} << 9;
  static constexpr size_t kInnerRows = 256;
  std::vector<B256> sums;
  uint64_t groups = 0;      // of the whole low table: c / 8
  std::vector<B256> outer;  // factored: one weight a 64-row piece; else empty

  static LowSubsetSums build(std::span<const B256> low);
  bool tabled() const { return groups != 0; }
  bool factored() const { return !outer.empty(); }
};

// For every plane p < planes: S[p] += its sum over groups [g0, g0 + groups) of
// the low table, and S'[p] += its next-row sum there when shifted is
// non-null. bytes[g * planes + p] is byte g0 + g of plane p (c = |low|, a
// power of two; c < 8 takes one byte a plane); next[p], when next is given,
// holds in bit 0 the bit of plane p at row 8 (g0 + groups), the row after the
// last group, which the tables' next-row sum of the last group reads.
void add_plane_sums(std::span<const B256> low, const LowSubsetSums& tables, uint64_t g0, uint64_t groups,
                    const uint8_t* bytes, const uint8_t* next, size_t planes, B256* sums, B256* shifted);

// The same over several blocks of the same rows' positions at once, so that
// each group's table is read in for all of them: one entry a block.
struct PlaneBlock {
  const uint8_t* bytes;
  const uint8_t* next;
  B256* sums;
  B256* shifted;
};
void add_plane_sums(std::span<const B256> low, const LowSubsetSums& tables, uint64_t g0, uint64_t groups,
                    std::span<const PlaneBlock> blocks, size_t planes);

// Bit j of the 0/1 bytes bits[0 .. n) (n a multiple of 8, or the rest of one
// byte) packed into bytes: out[g] bit i = bits[8g + i].
void pack_bit_bytes(const uint8_t* bits, size_t n, uint8_t* out);

// Eight words of up to 64 bits (rows 0 .. 7) to their bytes: out[b] bit i =
// bit b of word i, for b < 64.
void transpose_8x64(const uint64_t words[8], uint8_t out[64]);

}  // namespace morvat::detail
