/*
 * Builds small registries and variant lists by hand and checks three things: which positions
 * intern gives the factors of a term, which pairs of variants same_registry_entry treats as equal,
 * and what column_bit_at reads at a row. The first two belong together, since two terms may share
 * one source position only if their variants count as equal. SourceArena supplies the columns,
 * indices and field elements that the variants point to.
 */
#include "sumcheck/source_registry.h"

#include <gtest/gtest.h>

#include "platform/internal_fault.h"
#include "sumcheck/column_bit.h"
#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"

namespace morvat {
namespace {

using test::SourceArena;

// The first call appends its two variants at positions 0 and 1. The second finds both again, so
// the terms share the factors {0, 1} and differ only in their coefficients.
TEST(Intern, EqualEntriesShareOnePosition) {
  SourceArena arena(1);
  const ColumnSlice a = arena.column(ColumnType::B32, 8);
  const std::vector<B256> p = arena.elements(3);
  SumcheckInput reg;
  const B256 c1 = arena.element(), c2 = arena.element();
  intern(reg, c1, {PolyVariant::column(ColumnType::B32, a.data, 8), PolyVariant::eq(B256::one(), p)});
  // This copy of p has its own storage, so the match shows that eq points are compared by content
  // and not by address.
  intern(reg, c2, {PolyVariant::column(ColumnType::B32, a.data, 8), PolyVariant::eq(B256::one(), std::vector<B256>(p))});
  ASSERT_EQ(reg.sources.size(), 2u);
  ASSERT_EQ(reg.terms.size(), 2u);
  EXPECT_EQ(reg.terms[0], (CompositionTerm{c1, {0, 1}}));
  EXPECT_EQ(reg.terms[1], (CompositionTerm{c2, {0, 1}}));

  // A variant equal to one appended earlier in the same call; an empty list.
  intern(reg, c1, {PolyVariant::last_row_affine(3, c2), PolyVariant::last_row_affine(3, c2)});
  // Positions 0 and 1 are taken, so the first variant lands at 2 and its twin reuses that entry
  // within the same call.
  EXPECT_EQ(reg.terms[2].factors, (std::vector<uint64_t>{2, 2}));
  intern(reg, c2, {});
  EXPECT_TRUE(reg.terms[3].factors.empty());
  EXPECT_EQ(reg.sources.size(), 3u);
}

TEST(Intern, EqualityRuleByFamily) {
  SourceArena arena(2);
  const ColumnSlice col = arena.column(ColumnType::B8, 8);
  const uint64_t* idx = arena.index(8, 8);
  using P = PolyVariant;
  // A plain column's length is part of its identity, but for Gathered, Strided and Rotated the
  // length inside the slice is ignored, and Gathered ignores its own count too. The index pointer,
  // stride numbers and rotation still have to agree. A linear combination differs even from an
  // identical one.
  const struct {
    P a, b;
    bool same;
  } cases[] = {
      {P::column(ColumnType::B8, col.data, 8), P::column(ColumnType::B8, col.data, 4), false},
      {P::column(ColumnType::B8, col.data, 8), P::column_next(ColumnType::B8, col.data, 8), false},
      {P::Gathered{col, idx, 8}, P::Gathered{{ColumnType::B8, col.data, 3}, idx, 2}, true},
      {P::Gathered{col, idx, 8}, P::Gathered{col, idx + 1, 8}, false},
      {P::Strided{1, 2, 8, col}, P::Strided{1, 2, 8, {ColumnType::B8, col.data, 99}}, true},
      {P::Strided{1, 2, 8, col}, P::Strided{1, 3, 8, col}, false},
      {P::Rotated{3, col}, P::Rotated{3, {ColumnType::B8, col.data, 2}}, true},
      {P::Rotated{3, col}, P::Rotated{4, col}, false},
      {P::packed_bit(ColumnType::B8, 2, col.data, 8), P::packed_bit(ColumnType::B8, 2, col.data, 8), true},
      {P::packed_bit(ColumnType::B8, 2, col.data, 8), P::packed_bit(ColumnType::B8, 3, col.data, 8), false},
      {P::BitSum{{}}, P::BitSum{{}}, true},
      {P::BitSum{{col}}, P::BitSum{{col, col}}, false},
      {P::eq(B256::one(), {B256::t()}), P::eq(B256::one(), {B256::t()}), true},
      {P::eq(B256::one(), {B256::t()}), P::eq(B256::t(), {B256::t()}), false},
      {P::last_row_affine(2, B256::t()), P::last_row_affine(3, B256::t()), false},
      {P::linear_combination({0}, {B256::one()}), P::linear_combination({0}, {B256::one()}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(same_registry_entry(cases[i].a, cases[i].b), cases[i].same) << i;

  // A LinearCombination already registered is never the target of a match.
  SumcheckInput reg;
  // The entry is pushed directly, so intern meets an identical combination already in place and
  // must still append, giving two sources.
  reg.sources.push_back(P::linear_combination({}, {}));
  intern(reg, B256::one(), {P::linear_combination({}, {})});
  EXPECT_EQ(reg.sources.size(), 2u);
}

TEST(ColumnBitAt, BitReadableKinds) {
  const uint8_t bits[4] = {0, 2, 1, 3};
  const uint8_t packed[4] = {0x02, 0x01, 0x00, 0xff};
  using P = PolyVariant;
  const std::vector<P> list = {
      P::column(ColumnType::Bit, bits, 4),
      P::column_next(ColumnType::Bit, bits, 4),
      P::packed_bit(ColumnType::B8, 3, packed, 4),
      P::packed_bit_next(ColumnType::B8, 3, packed, 4),
      P::column(ColumnType::B128, bits, 0),
      P::eq(B256::one(), {}),
  };
  EXPECT_EQ(column_bit_at(list, 0, 1), 1u);  // a byte of 2 reads one
  EXPECT_EQ(column_bit_at(list, 0, 4), 0u);  // row = length wraps to 0
  EXPECT_EQ(column_bit_at(list, 1, 3), 0u);  // last row reads row 0
  EXPECT_EQ(column_bit_at(list, 2, 0), test::reference_coordinate(8, 0x02, 3));
  EXPECT_EQ(column_bit_at(list, 3, 3), test::reference_coordinate(8, 0x02, 3));
  // No bit is an ordinary answer here, not a fault: a B128 column, an eq variant and an index past
  // the six entries give nullopt.
  EXPECT_EQ(column_bit_at(list, 4, 0), std::nullopt);
  EXPECT_EQ(column_bit_at(list, 5, 0), std::nullopt);
  EXPECT_EQ(column_bit_at(list, 6, 0), std::nullopt);
  const std::vector<P> empty = {P::column(ColumnType::Bit, bits, 0)};
  // A Bit column of length 0 is of a readable kind but has no row to wrap to, so it faults where
  // the empty B128 column above gives nullopt.
  EXPECT_THROW(column_bit_at(empty, 0, 0), InternalFault);
}

}  // namespace
}  // namespace morvat
