/*
 * Checks on small hand-computed inputs how column contents are built and how trace columns are
 * looked up. Contents come from runs and repeated blocks that turn into segments, or from a value
 * function of two indices evaluated over a range of positions. Lookups ask a TraceColumns, filled
 * from a ColumnHashMap, for groups of sources. Groups are numbered in the order they are added, so
 * the expected numbers depend on the order of the calls within a test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/internal_fault.h"
#include "program/chiplet_columns.h"
#include "tests/support/fault_of.h"

namespace morvat {
namespace {

using test::fault_of;

using column_values::boolean;
using column_values::integer;

TEST(RunColumn, RunsMergeOnlyWhenTheyContinue) {
  const B256 one = B256::one(), two = integer(2);
  RunColumn c;
  c.push_run(0, 4, one);
  c.push_run(4, 2, one);
  // Rows 0 to 3 and 4 to 5 touch and share a value, so they fuse: one value, block length 1, 6
  // repeats, first row 0.
  ASSERT_EQ(c.segments().size(), 1u);
  EXPECT_EQ(c.segments()[0], (FixedSegment{{one}, 1, 6, 0}));
  c.push_run(7, 1, one);  // row 6 is not covered
  c.push_run(8, 1, two);  // another value
  c.push_run(9, 0, one);
  c.push_run(9, 5, B256::zero());
  ASSERT_EQ(c.segments().size(), 3u);
  EXPECT_EQ(c.segments()[1], (FixedSegment{{one}, 1, 1, 7}));
  EXPECT_EQ(c.segments()[2], (FixedSegment{{two}, 1, 1, 8}));

  c.push_values(10, 3, {B256::zero(), B256::zero()});
  c.push_values(10, 0, {one});
  EXPECT_EQ(c.segments().size(), 3u);
  // One nonzero value keeps the whole block, leading zero included: 2 values repeated 3 times from
  // row 10 fill rows 10 to 15. The run below starts at row 16 with the value row 15 holds, so
  // position and value alone would allow a merge.
  c.push_values(10, 3, {B256::zero(), two});
  EXPECT_EQ(c.segments().back(), (FixedSegment{{B256::zero(), two}, 2, 3, 10}));
  // A run after a block of values never merges into it.
  c.push_run(16, 1, two);
  EXPECT_EQ(c.segments().size(), 5u);

  // The column is a valid Segments shape.
  const FixedColumn pinned{{std::move(c).into_shape()}, 0};
  EXPECT_TRUE(pinned.validate(false, true, 5).ok());
}

TEST(CollectCells, VisitsPositionsInOrder) {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  const ColumnValueFn record = [&](uint64_t a, uint64_t b) {
    seen.push_back({a, b});
    return integer(10 * a + b);
  };
  // Position p becomes (p / 3, p % 3), so position 4 is (1, 1) and yields 11; the end, 6, is left
  // out. The check of seen has to come before the later calls, which append to the same vector.
  const std::vector<B256> cells = collect_cells(record, 3, 0, 6);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(cells[4], integer(11));
  EXPECT_EQ(collect_cells(record, 4, 5, 7), (std::vector<B256>{integer(11), integer(12)}));
  EXPECT_TRUE(collect_cells(record, 4, 7, 7).empty());
  EXPECT_EQ(fault_of([&] { collect_cells(record, 0, 0, 1); }), "collect_cells: width 0");
}

TEST(ColumnValues, EveryKind) {
  const std::vector<std::vector<uint32_t>> table = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<uint16_t> list = {7, 8, 9};
  const std::vector<uint8_t> flags = {0, 3, 2};
  namespace cv = column_values;
  const ColumnValueFn two_level = cv::two_level_table(std::span<const std::vector<uint32_t>>(table));
  // The second argument picks the inner list and the first the entry in it: table[1][2] is 6.
  EXPECT_EQ(two_level(2, 1), integer(6));
  EXPECT_EQ(cv::list_by_a(std::span<const uint16_t>(list))(1, 9), integer(8));
  EXPECT_EQ(cv::list_by_b(std::span<const uint16_t>(list))(9, 2), integer(9));
  EXPECT_EQ(cv::masked_list(std::span<const uint16_t>(list))(1, 0), integer(8));
  // Index 9 is past the list of 3, yet nothing faults: a nonzero second argument gives zero.
  EXPECT_EQ(cv::masked_list(std::span<const uint16_t>(list))(9, 1), B256::zero());
  EXPECT_EQ(cv::first_block()(0, 5), boolean(true));
  EXPECT_EQ(cv::first_block()(1, 0), boolean(false));
  EXPECT_EQ(cv::first_in_block()(4, 0), B256::one());
  EXPECT_EQ(cv::first_in_block()(0, 1), B256::zero());
  EXPECT_EQ(cv::not_last_in_block(4)(0, 2), B256::one());
  EXPECT_EQ(cv::not_last_in_block(4)(0, 3), B256::zero());
  EXPECT_EQ(cv::last_block(4)(3, 0), B256::one());
  EXPECT_EQ(cv::last_block(4)(2, 0), B256::zero());
  EXPECT_EQ(cv::flag(flags)(1, 0), B256::one());
  // 3 gives one but 2 gives zero, so being nonzero is not enough for a flag.
  EXPECT_EQ(cv::flag(flags)(2, 0), B256::zero());
  EXPECT_NE(fault_of([&] { two_level(3, 0); }), "no fault");
  EXPECT_NE(fault_of([&] { two_level(0, 2); }), "no fault");
  EXPECT_NE(fault_of([&] { cv::flag(flags)(3, 0); }), "no fault");
}

TEST(TraceColumns, LocateGroupsOrNothing) {
  // Columns 0..5 have current-row sources 10 + column, except column 2,
  // which is read only at the next row.
  ColumnHashMap m;
  for (uint64_t c = 0; c < 6; ++c)
    if (c != 2) m.insert({c, false}, 10 + c);
  m.insert({2, true}, 99);
  TraceColumns t(m);
  EXPECT_EQ(t.locate(0, 2), 0u);
  EXPECT_EQ(t.group(0), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(t.locate(1, 3), std::nullopt);  // the middle column has only a next-row source
  // The failed lookup left no partial group behind, so the next one gets number 1.
  EXPECT_EQ(t.groups().size(), 1u);
  EXPECT_EQ(t.locate(4, 0), 1u);  // an empty group
  EXPECT_TRUE(t.group(1).empty());
  EXPECT_EQ(m.get(2), std::nullopt);
  EXPECT_EQ(m.get_next(2), 99u);

  const ColRange ranges[] = {{3, 2}, {0, 1}};
  // Groups 2 and 3 are added; the pair is the half-open span [2, 4) of their numbers.
  EXPECT_EQ(locate_ranges(t, ranges), std::make_pair(uint64_t{2}, uint64_t{4}));
  const ColRange broken[] = {{3, 1}, {2, 1}};
  EXPECT_EQ(locate_ranges(t, broken), std::nullopt);

  TraceColumns limbs(m);
  EXPECT_EQ(locate_limb_group(limbs, {0, 3, 5, 4}, {2, 1, 1}), (std::array<uint64_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(limbs.group(2), (std::vector<uint64_t>{15}));
  EXPECT_EQ(locate_limb_group(limbs, {0, 3, 2, 4}, {2, 1, 1}), std::nullopt);  // the flag cell is missing
}

TEST(TraceColumns, LocateLayoutOrderAndWords) {
  ColumnHashMap m;
  for (uint64_t c = 0; c < 64; ++c) m.insert({c, false}, 1000 + c);
  MulModRanges r;
  r.pp0 = {0, 2};
  r.sums = {{2, 1}, {3, 1}};
  r.carries = {{4, 1}};
  r.product = {5, 1};
  r.quotient = {6, 1};
  r.remainder = {7, 1};
  r.mc_result = {8, 1};
  r.mc_results = {{9, 1}};
  r.mc_carries = {{10, 1}, {11, 1}};
  r.add_carry = {12, 1};
  r.borrow = {13, 1};
  TraceColumns t(m);
  // The first eight words are four half-open spans of group numbers: sums [1, 3), carries [3, 4),
  // mc_results [8, 9) and mc_carries [9, 11). The other seven are single groups: pp0, product,
  // quotient, remainder, mc_result, add_carry and borrow.
  const auto words = locate_layout(t, r);
  ASSERT_TRUE(words.has_value());
  // Groups in append order: pp0 0, sums 1-2, carries 3, product 4, quotient 5,
  // remainder 6, mc_result 7, mc_results 8, mc_carries 9-10, add_carry 11,
  // borrow 12.
  EXPECT_EQ(*words, (std::array<uint64_t, 15>{1, 3, 3, 4, 8, 9, 9, 11, 0, 4, 5, 6, 7, 11, 12}));
  EXPECT_EQ(t.group((*words)[mul_mod_word::kRemainder]), (std::vector<uint64_t>{1007}));
  // pp0 takes columns 0 and 1, so a later group g starts at column g + 1; group 6 reads source
  // 1007.
  for (size_t g = 0; g < t.groups().size(); ++g) EXPECT_EQ(t.group(g).front(), 1000 + (g == 0 ? 0 : g + 1));

  // Column 64 is one past the last mapped column, and one missing range voids the whole layout.
  r.borrow = {64, 1};
  TraceColumns missing(m);
  EXPECT_EQ(locate_layout(missing, r), std::nullopt);
}

}  // namespace
}  // namespace morvat
