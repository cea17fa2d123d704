#pragma once

// Materialisation of lazily folded packed-bit views: one pass over a packed
// column gives every view over it (each reading one coordinate) its folded
// vector, so a column read by up to 64 bit sources is read once, not once per
// source.

#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "program/poly_variant.h"

namespace morvat {

// The packed column (width code 0 .. 3 for B8 .. B64; column.len the unfolded
// length), the views' first unfolded index (their next-row offset 0 or 1, plus
// the first row times the eq table's length when reading from a later row)
// and index mask.
struct PackedBitJob {
  unsigned width_code = 0;
  ColumnSlice column;
  uint64_t next = 0;
  uint64_t mask = 0;
};

// For every member m: outs[m][J] = sum over e < |ext| of ext[e] times
// coordinate bits[m] of column[(next + J |ext| + e) & mask]. The bits are
// distinct and below the width, at most 64 members, every output as long as
// the first. Rows split on the pool in chunks of 1,024 when parallel is set.
void materialise_packed_bits(const PackedBitJob& job, std::span<const uint8_t> bits, std::span<const B256> ext,
                             std::span<const std::span<B256>> outs, bool parallel);

// Subset sums of every eight consecutive entries of an eq table (whose length
// is a multiple of 8): entry 256 g + s is the sum of ext[8 g + i] over the set
// bits i of s. 1 KiB of table per eq entry.
std::vector<B256> packed_bit_tables(std::span<const B256> ext);

// materialise_packed_bits from prebuilt tables of an eq table of `width`
// entries (8 .. 512, a multiple of 8), on the calling thread: for one table
// shared by many calls (the rounds' folded group reads).
void materialise_packed_bits_with_tables(const PackedBitJob& job, std::span<const uint8_t> bits,
                                         const std::vector<B256>& tables, uint64_t width,
                                         std::span<const std::span<B256>> outs);

namespace detail {
// out_m[row + r] = sum over g < groups of tables[256 g + bytes[(r groups + g)
// 64 + bits[m]]] for r < rows (at most kMemberSumRows): each group's table
// serves every row of the batch while it is in the first cache level. The
// portable form and its AVX2 twin, chosen by the field's kernel level.
inline constexpr uint64_t kMemberSumRows = 8;
void sum_member_tables(const B256* tables, const uint8_t* bytes, uint64_t groups, uint64_t rows,
                       std::span<const uint8_t> bits, std::span<const std::span<B256>> outs, uint64_t row);
void sum_member_tables_avx2(const B256* tables, const uint8_t* bytes, uint64_t groups, uint64_t rows,
                            std::span<const uint8_t> bits, std::span<const std::span<B256>> outs, uint64_t row);

// The direct form (one accumulator add per set coordinate, no tables), which
// the tabled kernel above must match; for tests.
void materialise_packed_bits_direct(const PackedBitJob& job, std::span<const uint8_t> bits,
                                    std::span<const B256> ext, std::span<const std::span<B256>> outs);
}  // namespace detail

}  // namespace morvat
