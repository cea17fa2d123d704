/*
 * Checks the packed-bit coordinate helpers and then ColumnSource, the form in which sumcheck reads
 * its columns: converted from PolyVariant entries, read in pairs of neighbouring rows, lifted in
 * runs and folded in place. Inputs come from a seeded SourceArena, and expected values come either
 * from a reference model or from small hand-made columns. A pair read takes the whole source list,
 * because a combination names its members by index, and a span of weights for folds still pending.
 * Out-of-range requests are expected to raise InternalFault, while strided reads past the data
 * give zero.
 */
#include "sumcheck/column_source.h"

#include <gtest/gtest.h>

#include <string>

#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "sumcheck/packed_bits.h"
#include "tests/support/reference_sources.h"
#include "tests/support/random_sources.h"

namespace morvat {
namespace {

using test::SourceArena;

// Keeps the order of the entries, so source i stands for entry i. Combinations rely on this, since
// their member indices are looked up in the converted list that the tests pass to read_pair.
std::vector<ColumnSource> convert(std::span<const PolyVariant> entries) {
  std::vector<ColumnSource> out;
  for (const PolyVariant& e : entries) out.push_back(ColumnSource::from_poly_variant(e));
  return out;
}

// Catches InternalFault alone; any other exception passes through to gtest and fails the test.
// When f returns normally, control reaches the return after the try block, which the fault checks
// below treat as "no fault".
template <class F>
std::string fault_of(F&& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.message();
  }
  return "";
}

TEST(PackedBits, MasksGiveTheTowerCoordinatesOfEveryWidth) {
  SourceArena arena(1);
  for (unsigned code = 0; code < 4; ++code) {
    // Codes 0 to 3 stand for cells of 8, 16, 32 and 64 bits.
    const unsigned bits = 8u << code;
    for (int trial = 0; trial < 200; ++trial) {
      uint64_t cell = arena.word();
      // Cuts the random word to the cell width, for example with 0xff for 8 bits. The 64-bit case
      // is left out because shifting a 64-bit value by 64 is undefined.
      if (bits < 64) cell &= (uint64_t{1} << bits) - 1;
      uint64_t word = 0;
      for (unsigned j = 0; j < bits; ++j) {
        const unsigned expected = test::reference_coordinate(bits, cell, j);
        ASSERT_EQ(tower_coordinate(code, cell, j), expected) << bits << " " << cell << " " << j;
        // Coordinate j goes to bit j, so the word built here ties coordinate_word to the
        // single-coordinate calls just checked.
        word |= uint64_t{expected} << j;
      }
      ASSERT_EQ(coordinate_word(code, cell), word);
    }
  }
}

TEST(PackedBits, B8CellCoordinates) {
  // 0x01 is the one: only coordinate 0; 0x02 has coordinates 0, 1, 3, 4.
  EXPECT_EQ(coordinate_word(0, 0x01), 0x01u);
  // Coordinates 0, 1, 3 and 4 give 1 + 2 + 8 + 16 = 27, which is 0x1b.
  EXPECT_EQ(coordinate_word(0, 0x02), 0x1bu);
  for (unsigned code = 1; code < 4; ++code) EXPECT_EQ(coordinate_word(code, 1), 1u);
}

TEST(ColumnSourceConversion, TagsFollowTheRegistryNumbers) {
  SourceArena arena(2);
  const auto entries = arena.every_kind(3);
  const auto sources = convert(entries);
  ASSERT_EQ(sources.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // ExtOwned (2) exists only after binding, so the registry numbers from
    // Eq on move up by one, except BitSum and LastRowAffine, which swap.
    const uint32_t t = entries[i].tag();
    // The general rule comes first and the exceptions below overwrite it. Tag 30 becomes 31,
    // whereas 7 and 8 would become 8 and 9 by this rule and are set to 9 and 8 instead.
    uint32_t expected = t + 1;
    if (t == PolyVariant::kLinearCombinationTag) expected = 49;
    if (t <= 1) expected = t;
    if (t == 7) expected = 9;
    if (t == 8) expected = 8;
    EXPECT_EQ(sources[i].tag(), expected) << i;
  }
  // Column B32 (30) and PackedBitNext B16 (40) keep their fields.
  EXPECT_EQ(sources[30].tag(), 31u);
  EXPECT_EQ(sources[40].tag(), 41u);
  const auto& c = *sources[30].get_if<ColumnSource::Column>();
  // The same pointer is expected on both sides: a converted column views the entry's cells rather
  // than copying them, so the cells must outlive the source.
  EXPECT_EQ(c.data.data, entries[30].get_if<PolyVariant::Column>()->column.data);
  EXPECT_EQ(c.data.len, 8u);
}

TEST(ColumnSourceConversion, ClosedFormsAndLengths) {
  // An Eq over no coordinates has 2^0 = 1 row, and its value is the bare scale.
  const auto eq = ColumnSource::from_poly_variant(PolyVariant::eq(B256::t(), {}));
  EXPECT_EQ(eq.len(), 1u);
  EXPECT_EQ(eq.value_at(0), B256::t());
  // A sum with no members has length 0, yet reading a row of it gives zero instead of a fault.
  const auto sum = ColumnSource::from_poly_variant(PolyVariant::BitSum{{}});
  EXPECT_EQ(sum.len(), 0u);
  EXPECT_EQ(sum.value_at(5), B256::zero());
  // The 3 is a log length, giving 8 rows. With zero as the second argument row 7 reads one like
  // the rest, whereas the LastRowAffine struct built directly in a later test holds the last row's
  // value itself.
  const auto last = ColumnSource::from_poly_variant(PolyVariant::last_row_affine(3, B256::zero()));
  EXPECT_EQ(last.len(), 8u);
  for (uint64_t r = 0; r < 8; ++r) EXPECT_EQ(last.value_at(r), B256::one());
  // A combination reports length 0 even with a member, as its rows exist only through the source
  // list given to read_pair.
  const auto comb = ColumnSource::from_poly_variant(PolyVariant::linear_combination({0}, {B256::one()}));
  EXPECT_EQ(comb.len(), 0u);
  const auto empty = ColumnSource::from_poly_variant(PolyVariant::linear_combination({}, {}));
  const std::vector<ColumnSource> none;
  EXPECT_EQ(empty.read_pair(none, {}, 0), B256Pair(B256::zero(), B256::zero()));
}

TEST(ColumnSourceConversion, OwnedListsAreCopies) {
  SourceArena arena(3);
  std::vector<ColumnSource> sources;
  std::vector<B256> point = arena.elements(3);
  const std::vector<B256> expected_point = point;
  {
    // Both entries die at the end of this block, before the checks run. A source that kept only a
    // view of the point or of the member list would then read freed memory.
    auto entry = PolyVariant::eq(B256::one(), point);
    sources.push_back(ColumnSource::from_poly_variant(entry));
    auto sum = PolyVariant(PolyVariant::BitSum{{arena.column(ColumnType::Bit, 8)}});
    sources.push_back(ColumnSource::from_poly_variant(sum));
  }
  EXPECT_EQ(sources[0].get_if<ColumnSource::Eq>()->point, expected_point);
  EXPECT_EQ(sources[1].get_if<ColumnSource::BitSum>()->members.size(), 1u);
  EXPECT_EQ(sources[1].len(), 8u);
}

// Every kind's pair reads agree with the reference model.
TEST(ReadPair, EveryKindMatchesTheReference) {
  for (uint64_t n : {1, 2, 5}) {
    SourceArena arena(10 + n);
    const auto entries = arena.every_kind(n);
    const auto sources = convert(entries);
    const uint64_t rows = uint64_t{1} << n;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto ref = test::reference_rows(entries, i, rows);
      // Pairs start at even rows: a read at r returns rows r and r + 1. The empty span means no
      // fold is pending.
      for (uint64_t r = 0; r < rows; r += 2) {
        const B256Pair got = sources[i].read_pair(sources, {}, r);
        ASSERT_EQ(got.first, ref[r]) << "source " << i << " row " << r;
        ASSERT_EQ(got.second, ref[r + 1]) << "source " << i << " row " << r + 1;
      }
      // value_at receives no source list, so a combination could not look up its members there.
      if (sources[i].kind() != ColumnSource::Kind::Combination) {
        for (uint64_t r = 0; r < rows; ++r) ASSERT_EQ(sources[i].value_at(r), ref[r]) << i;
      }
    }
  }
}

TEST(ReadPair, EqLastRowAndCyclicEdges) {
  const B256 s = B256::t(), p0 = {{5, 7}, {1, 0}}, p1 = {{9, 0}, {0, 3}};
  const std::vector<ColumnSource> none;
  const ColumnSource e0 = ColumnSource::Eq{s, {}};
  EXPECT_EQ(e0.read_pair(none, {}, 4), B256Pair(s, s));
  // Coordinate 0 belongs to the lowest bit of the row: row 0 weighs 1 + p0 and row 1 weighs p0.
  const ColumnSource e1 = ColumnSource::Eq{s, {p0}};
  EXPECT_EQ(e1.read_pair(none, {}, 0), B256Pair(s * (B256::one() + p0), s * p0));
  const ColumnSource e2 = ColumnSource::Eq{s, {p0, p1}};
  // Rows 2 and 3 both have bit 1 set and so share the factor p1; bit 0 picks 1 + p0 or p0.
  EXPECT_EQ(e2.read_pair(none, {}, 2), B256Pair(s * (B256::one() + p0) * p1, s * p0 * p1));

  const B256 c = B256::t() + B256::one();
  // Only row 7 of the 8 reads c, so the pair at 6 is the one that holds both values.
  const ColumnSource last = ColumnSource::LastRowAffine{8, c};
  for (uint64_t r : {0, 2, 4}) EXPECT_EQ(last.read_pair(none, {}, r), B256Pair(B256::one(), B256::one()));
  EXPECT_EQ(last.read_pair(none, {}, 6), B256Pair(B256::one(), c));

  // Next-row kinds at r = L - 2 read rows L - 1 and 0; Rotated by L - 1 at 0.
  const uint8_t cells[4] = {10, 20, 30, 40};
  const ColumnSlice col{ColumnType::B8, cells, 4};
  const ColumnSource next = ColumnSource::ColumnNext{col};
  EXPECT_EQ(next.read_pair(none, {}, 2), B256Pair(lift_cell(col, 3), lift_cell(col, 0)));
  const ColumnSource rot = ColumnSource::Rotated{3, col};
  EXPECT_EQ(rot.read_pair(none, {}, 0), B256Pair(lift_cell(col, 3), lift_cell(col, 0)));
  const B256 ext[4] = {B256::one(), B256::t(), p0, p1};
  const ColumnSource ext_next = ColumnSource::ExtSliceNext{ext, 4};
  EXPECT_EQ(ext_next.read_pair(none, {}, 2), B256Pair(p1, B256::one()));
  const ColumnSource bit_next = ColumnSource::PackedBitNext{0, col};
  EXPECT_EQ(bit_next.read_pair(none, {}, 2).second, B256::zero());  // 10 = 0b1010 has coordinate 0 clear

  // Strided offset 2, stride 3 over 10 elements at r = 2: element 8, then 11 (zero).
  uint8_t buf[10];
  // Every element is non-zero, so a zero in the strided reads below can't be mistaken for a stored
  // cell.
  for (int i = 0; i < 10; ++i) buf[i] = static_cast<uint8_t>(i + 1);
  const ColumnSlice b{ColumnType::B8, buf, 10};
  const ColumnSource strided = ColumnSource::Strided{2, 3, 4, b};
  EXPECT_EQ(strided.read_pair(none, {}, 2), B256Pair(lift_cell(b, 8), B256::zero()));
  // A huge offset must not wrap onto an element in range.
  const ColumnSource huge = ColumnSource::Strided{~uint64_t{0} - 1, 1, 4, b};
  EXPECT_EQ(huge.read_pair(none, {}, 2), B256Pair(B256::zero(), B256::zero()));
  // Here the product overflows: 2 * 2^63 wraps to 0, and adding the offset would give element 1
  // for row 2.
  const ColumnSource huge_stride = ColumnSource::Strided{1, uint64_t{1} << 63, 4, b};
  EXPECT_EQ(huge_stride.read_pair(none, {}, 2), B256Pair(B256::zero(), B256::zero()));
}

// A Bit byte of 2 reads as one in every reader.
TEST(ReadPair, NonZeroBitBytesAreOneEverywhere) {
  const uint8_t bytes[4] = {2, 0, 2, 1};
  const ColumnSlice col{ColumnType::Bit, bytes, 4};
  const uint64_t index[4] = {0, 1, 2, 3};
  // Index list, stride and rotation are chosen so that each source but ColumnNext reads byte r at
  // row r.
  const std::vector<ColumnSource> sources = {
      ColumnSource::Column{col},         ColumnSource::ColumnNext{col},      ColumnSource::BitSum{{col}},
      ColumnSource::Gathered{col, index, 4}, ColumnSource::Strided{0, 1, 4, col}, ColumnSource::Rotated{0, col}};
  for (size_t i = 0; i < sources.size(); ++i) {
    // ColumnNext is one byte ahead: its row 0 reads byte 1, which is 0, and its row 2 reads byte
    // 3, which is 1. The others read a 2 at both rows.
    const bool next = i == 1;
    EXPECT_EQ(sources[i].read_pair(sources, {}, 0).first, next ? B256::zero() : B256::one()) << i;
    EXPECT_EQ(sources[i].value_at(2), B256::one()) << i;
  }
}

TEST(ReadPair, FoldedViewsWeighTheirUnfoldedRows) {
  SourceArena arena(4);
  const B256* data = arena.ext(8);
  const std::vector<B256> e = arena.elements(2);
  const std::vector<ColumnSource> none;
  for (uint8_t f : {0, 1}) {
    // One fold is pending, so 4 rows stand on 8 stored elements, two per row, shifted by f and
    // wrapped by the mask 7. With f = 1, row 3 weighs elements 7 and 0.
    const ColumnSource view = ColumnSource::ExtSliceFolded{f, 1, 4, 7, data, 8};
    for (uint64_t s = 0; s < 4; s += 2) {
      const B256Pair got = view.read_pair(none, e, s);
      EXPECT_EQ(got.first, e[0] * data[(2 * s + f) & 7] + e[1] * data[(2 * s + 1 + f) & 7]);
      EXPECT_EQ(got.second, e[0] * data[(2 * s + 2 + f) & 7] + e[1] * data[(2 * s + 3 + f) & 7]);
    }
  }
  // A view whose table is shorter than 2^pending is a fault, not a read past it.
  const ColumnSource deep = ColumnSource::ExtSliceFolded{0, 2, 2, 7, data, 8};
  EXPECT_NE(fault_of([&] { deep.read_pair(none, e, 0); }), "");
}

TEST(ReadPair, FaultsOnBrokenRanges) {
  const uint8_t cells[4] = {1, 2, 3, 4};
  const ColumnSlice col{ColumnType::B8, cells, 4};
  // The second index lies past the 4 cells, so the fault comes from row 1 of the pair.
  const uint64_t bad_index[2] = {0, 9};
  const std::vector<ColumnSource> none;
  EXPECT_NE(fault_of([&] { ColumnSource(ColumnSource::Column{col}).read_pair(none, {}, 4); }), "");
  EXPECT_NE(fault_of([&] { ColumnSource(ColumnSource::Gathered{col, bad_index, 2}).read_pair(none, {}, 0); }), "");
  // An empty column has no row 0 to wrap to.
  EXPECT_NE(fault_of([&] { ColumnSource(ColumnSource::ColumnNext{{ColumnType::B8, cells, 0}}).read_pair(none, {}, 0); }),
            "");
  // A B8 cell has coordinates 0 to 7, so 8 is the first one out of range.
  EXPECT_NE(fault_of([&] { ColumnSource(ColumnSource::PackedBit{8, col}).read_pair(none, {}, 0); }), "");
  const ColumnSource comb = ColumnSource::combination({3}, {B256::one()});
  EXPECT_NE(fault_of([&] { comb.read_pair(none, {}, 0); }), "");
  // Two members share one coefficient. Source 0 does exist in the list below, which leaves the
  // mismatch in counts as the reason for the fault.
  const ColumnSource short_coeffs = ColumnSource::Combination{{0, 0}, {B256::one()}, {}};
  const std::vector<ColumnSource> one = {ColumnSource::Column{col}};
  EXPECT_NE(fault_of([&] { short_coeffs.read_pair(one, {}, 0); }), "");
}

TEST(LiftRows, ColumnNextMayWrapOnlyItsLastRow) {
  uint16_t cells[8];
  // The largest product, 0x1234 * 8 = 0x91a0, still fits 16 bits, so the cells stay distinct.
  for (int i = 0; i < 8; ++i) cells[i] = static_cast<uint16_t>(0x1234 * (i + 1));
  const ColumnSlice col{ColumnType::B16, cells, 8};
  const ColumnSource next = ColumnSource::ColumnNext{col};
  B256 out[8];
  next.lift_rows(0, out);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], lift_cell(col, (i + 1) % 8));
  // Eight rows from row 2 would run to row 9. Row 7 may wrap to cell 0, but rows 8 and 9 are past
  // the column.
  EXPECT_EQ(fault_of([&] { next.lift_rows(2, std::span<B256>(out, 8)); }), "sc05");
}

// Runs of one shared block fold apart, copies are deep (a fold of a copy
// leaves the original), growth moves the rows into storage of their own, and
// a run past its block is refused.
TEST(OwnedRows, SharedRunsCopiesAndGrowth) {
  SourceArena arena(3);
  const size_t len = 8;
  const std::shared_ptr<B256> block = shared_rows_block(3 * len);
  for (size_t i = 0; i < 3 * len; ++i) block.get()[i] = arena.element();
  // A snapshot is needed because a fold may write into the block itself.
  const std::vector<B256> before(block.get(), block.get() + 3 * len);
  std::vector<ColumnSource> runs;
  for (size_t m = 0; m < 3; ++m) runs.push_back(ColumnSource::ExtOwned{OwnedRows(block, 3 * len, m * len, len)});
  // Must be taken before the fold, so that it can show the original rows afterwards.
  const ColumnSource copy = runs[1];
  const B256 r = arena.element();
  runs[1].fold(FoldContext{r, 2, {}, false}, false);
  const auto& folded = runs[1].get_if<ColumnSource::ExtOwned>()->values;
  ASSERT_EQ(folded.size(), len / 2);
  // Each new row is lo + r * (lo + hi), where addition also serves as subtraction in this field.
  // The middle run starts at element 8, so its row 0 combines elements 8 and 9.
  for (size_t i = 0; i < len / 2; ++i)
    EXPECT_EQ(folded[i], before[len + 2 * i] + r * (before[len + 2 * i] + before[len + 2 * i + 1])) << i;
  // The runs on either side of the folded one must still read their old values.
  for (size_t m : {size_t{0}, size_t{2}})
    for (size_t i = 0; i < len; ++i) EXPECT_EQ(runs[m].read_pair({}, {}, i & ~size_t{1}).first, before[m * len + (i & ~size_t{1})]);
  const auto& kept = copy.get_if<ColumnSource::ExtOwned>()->values;
  ASSERT_EQ(kept.size(), len);
  EXPECT_NE(kept.data(), block.get() + len);
  for (size_t i = 0; i < len; ++i) EXPECT_EQ(kept[i], before[len + i]) << i;

  OwnedRows grown(block, 3 * len, 2 * len, len);
  // This run ends exactly at the block's end, so two more rows can't fit in place. The old rows
  // move to new storage and the added ones read zero.
  grown.resize(len + 2);
  ASSERT_EQ(grown.size(), len + 2);
  EXPECT_NE(grown.data(), block.get() + 2 * len);
  for (size_t i = 0; i < len; ++i) EXPECT_EQ(grown[i], before[2 * len + i]) << i;
  EXPECT_EQ(grown[len], B256::zero());
  OwnedRows moved = std::move(grown);
  EXPECT_EQ(moved.size(), len + 2);
  EXPECT_EQ(grown.size(), 0u);  // NOLINT: the moved-from run is empty
  // Elements 17 to 24 would be needed, but the block ends at 23.
  EXPECT_NE(fault_of([&] { (void)OwnedRows(block, 3 * len, 2 * len + 1, len); }), "");
}

}  // namespace
}  // namespace morvat
