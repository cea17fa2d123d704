/*
 * Tests columns whose contents are fixed in advance by a compact shape, such as a repeating
 * pattern, a sparse list or a single marked row. Validation works at two levels: each shape checks
 * its own rules, and validate_fixed_columns adds the column range, the layout's types and
 * duplicate pins. apply_fixed_columns then replaces some polynomial sources with closed forms and
 * leaves the others as stored columns. Comparing exact messages matters because many inputs break
 * several rules at once, so the tests also fix which rule is reported first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/apply_fixed_columns.h"
#include "program/fixed_column.h"

namespace morvat {
namespace {

using Shape = FixedShapeKind;

// Puts the number in the lowest word and leaves the other three words zero.
B256 v(uint64_t lo) { return B256{B128{lo, 0}, B128{}}; }
std::vector<B256> vals(std::initializer_list<uint64_t> xs) {
  std::vector<B256> out;
  for (uint64_t x : xs) out.push_back(v(x));
  return out;
}

FixedColumn pin(Shape::Payload p, uint64_t col = 0) { return {Shape{std::move(p)}, col}; }

std::string message(const Status& s) { return s.ok() ? "ok" : s.error().message(); }
std::string fixed(const char* m) { return std::string("Protocol error (fixed_column): ") + m; }

TEST(FixedColumnValidate, EveryShapeRuleInOrder) {
  struct Row {
    const char* name;
    FixedColumn column;
    // When set, values must be exactly 0 or 1.
    bool bit;
    // When clear, rules that compare against the trace size are skipped, so a two-bit Custom point
    // passes with num_vars 3.
    bool check_height;
    // The trace height is 2^num_vars rows, so 2 means 4 rows and a period of 8 is too long.
    uint64_t num_vars;
    std::string expected;
  };
  // As an origin this leaves no room: one active row would end at 2^64, which no longer fits in a
  // uint64_t.
  const uint64_t top = UINT64_MAX;
  // Cadence and segment entries hold values, stride, count and origin, and their active range ends
  // at origin + stride * count. With stride 2 and count 4, origin 8 ends at 16, exactly the height
  // for num_vars 4, while origin 9 ends at 17 and fails. A segment may start where the previous
  // one ends: after a range ending at 0 + 2 * 2 = 4, origin 4 is accepted and origin 3 overlaps.
  // The repeated sparse row 3 is not adjacent to its twin, so comparing neighbours in the given
  // order would miss it.
  const Row rows[] = {
      {"markers have no rules", pin(Shape::LastRow{}), true, true, 0, "ok"},
      {"first row", pin(Shape::FirstRow{}), true, true, 5, "ok"},
      {"custom bits = num_vars", pin(Shape::Custom{{1, 0, 1}}), true, true, 3, "ok"},
      {"custom width", pin(Shape::Custom{{1, 0}}), true, true, 3, fixed("Custom point bit width != num_vars")},
      {"custom without height", pin(Shape::Custom{{1, 0}}), true, false, 3, "ok"},
      {"period 0", pin(Shape::Periodic{{}, 0}), false, false, 0, fixed("Periodic period must be a power of two")},
      {"period 3", pin(Shape::Periodic{vals({1, 1, 1}), 3}), false, false, 0,
       fixed("Periodic period must be a power of two")},
      {"period 1", pin(Shape::Periodic{vals({1}), 1}), true, true, 0, "ok"},
      {"period values", pin(Shape::Periodic{vals({1}), 2}), false, false, 0, fixed("Periodic values length != period")},
      {"period 8 over 4 rows, no height", pin(Shape::Periodic{vals({0, 0, 0, 0, 0, 0, 0, 0}), 8}), true, false, 2,
       "ok"},
      {"period 8 over 4 rows", pin(Shape::Periodic{vals({0, 0, 0, 0, 0, 0, 0, 0}), 8}), true, true, 2,
       fixed("Periodic period exceeds trace height")},
      {"period bits", pin(Shape::Periodic{vals({2, 0}), 2}), true, true, 1, fixed("Bit fixed column value not in {0,1}")},
      {"sparse duplicate", pin(Shape::Sparse{{{3, v(1)}, {1, v(1)}, {3, v(0)}}}), true, false, 0,
       fixed("duplicate Sparse row")},
      {"sparse height before duplicate", pin(Shape::Sparse{{{3, v(1)}, {1, v(1)}, {3, v(0)}}}), true, true, 1,
       fixed("Sparse row index exceeds trace height")},
      {"sparse last row", pin(Shape::Sparse{{{3, v(7)}}}), false, true, 2, "ok"},
      {"sparse bits", pin(Shape::Sparse{{{3, v(7)}}}), true, true, 2, fixed("Bit fixed column value not in {0,1}")},
      {"dense height", pin(Shape::Dense{vals({0, 1, 1})}), true, true, 2, fixed("Dense values length != trace height")},
      {"dense no height", pin(Shape::Dense{vals({0, 1, 1})}), true, false, 2, "ok"},
      {"dense 2 on Bit", pin(Shape::Dense{vals({0, 2, 1, 0})}), true, true, 2, fixed("Bit fixed column value not in {0,1}")},
      {"dense 2 on B8", pin(Shape::Dense{vals({0, 2, 1, 0})}), false, true, 2, "ok"},
      {"cadence stride 0", pin(Shape::Cadence{{}, 0, 1, 0}), false, false, 0, fixed("Cadence stride must be non-zero")},
      {"cadence values", pin(Shape::Cadence{vals({1}), 2, 1, 0}), false, false, 0, fixed("Cadence values length != stride")},
      {"cadence origin overflow", pin(Shape::Cadence{vals({1}), 1, 1, top}), false, false, 0,
       fixed("Cadence active range overflows")},
      {"cadence product overflow", pin(Shape::Cadence{vals({1, 0}), 2, uint64_t{1} << 63, 0}), false, false, 0,
       fixed("Cadence active range overflows")},
      {"cadence end at height", pin(Shape::Cadence{vals({1, 0}), 2, 4, 8}), true, true, 4, "ok"},
      {"cadence past height", pin(Shape::Cadence{vals({1, 0}), 2, 4, 9}), true, true, 4,
       fixed("Cadence active range exceeds trace height")},
      {"cadence bits", pin(Shape::Cadence{vals({1, 3}), 2, 4, 0}), true, true, 4, fixed("Bit fixed column value not in {0,1}")},
      {"segments empty", pin(Shape::Segments{}), false, false, 0, fixed("Segments list is empty")},
      {"segments stride 0", pin(Shape::Segments{{{{}, 0, 1, 0}}}), false, false, 0, fixed("Segments stride must be non-zero")},
      {"segments count 0", pin(Shape::Segments{{{vals({1}), 1, 0, 0}}}), false, false, 0,
       fixed("Segments count must be non-zero")},
      {"segments values", pin(Shape::Segments{{{vals({1}), 2, 1, 0}}}), false, false, 0,
       fixed("Segments values length != stride")},
      {"segments overflow", pin(Shape::Segments{{{vals({1}), 1, 2, top}}}), false, false, 0,
       fixed("Segments active range overflows")},
      {"segments overlap", pin(Shape::Segments{{{vals({1, 0}), 2, 2, 0}, {vals({1}), 1, 1, 3}}}), false, false, 0,
       fixed("Segments must be sorted by origin and disjoint")},
      {"segments touching", pin(Shape::Segments{{{vals({1, 0}), 2, 2, 0}, {vals({1}), 1, 4, 4}}}), true, true, 3, "ok"},
      {"segments past height", pin(Shape::Segments{{{vals({1, 0}), 2, 2, 0}, {vals({1}), 1, 5, 4}}}), true, true, 3,
       fixed("Segments active range exceeds trace height")},
      {"segments bits per segment", pin(Shape::Segments{{{vals({1, 0}), 2, 2, 0}, {vals({2}), 1, 1, 4}}}), true, false,
       0, fixed("Bit fixed column value not in {0,1}")},
      // The bit test of a segment comes before a later segment's rules.
      {"segments bits before order", pin(Shape::Segments{{{vals({2}), 1, 2, 4}, {vals({1}), 1, 1, 0}}}), true, false,
       0, fixed("Bit fixed column value not in {0,1}")},
      // A height of 2^64 rows or more holds every u64 range.
      {"huge height", pin(Shape::Cadence{vals({1}), 1, top, 0}), true, true, 64, "ok"},
      {"height 2^70", pin(Shape::Periodic{vals({1}), 1}), true, true, 70, "ok"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(message(r.column.validate(r.bit, r.check_height, r.num_vars)), r.expected) << r.name;
}

TEST(FixedColumnValidate, BitValuesAreExactlyZeroAndOne) {
  // Both this value and the next have a zero low word, so a check that looked only there would
  // take them for 0.
  B256 high_one;
  high_one.c1.lo = 1;
  B256 word_two;
  word_two.c0.hi = 1;
  for (const B256& bad : {v(2), high_one, word_two}) {
    EXPECT_FALSE(pin(Shape::Dense{{bad}}).validate(true, false, 0).ok());
    EXPECT_TRUE(pin(Shape::Dense{{bad}}).validate(false, false, 0).ok());
  }
  EXPECT_TRUE(pin(Shape::Dense{vals({0, 1})}).validate(true, false, 0).ok());
}

TEST(ValidateFixedColumns, RangeShapeAndDuplicateInOrder) {
  // The layout supplies both the column count, 3, and the type that decides whether the bit rule
  // applies.
  const std::vector<ColumnType> layout = {ColumnType::Bit, ColumnType::B8, ColumnType::Bit};
  struct Row {
    const char* name;
    std::vector<FixedColumn> columns;
    std::string expected;
  };
  // In the third row the same values {2, 0} pass on column 1, which is B8, and fail on column 0,
  // which is Bit, so the error comes from the second pin. The height row offers 2 dense values
  // where 2^3 = 8 are needed.
  const Row rows[] = {
      {"last column", {pin(Shape::FirstRow{}, 2)}, "ok"},
      {"past the layout", {pin(Shape::FirstRow{}, 3)}, fixed("col_idx out of range")},
      {"bit test by the layout", {pin(Shape::Periodic{vals({2, 0}), 2}, 1), pin(Shape::Periodic{vals({2, 0}), 2}, 0)},
       fixed("Bit fixed column value not in {0,1}")},
      {"duplicate after its own shape passes", {pin(Shape::FirstRow{}, 1), pin(Shape::LastRow{}, 1)},
       fixed("duplicate pin on same column")},
      // The second pin's own shape error comes before the duplicate.
      {"shape before duplicate", {pin(Shape::FirstRow{}, 1), pin(Shape::Periodic{{}, 0}, 1)},
       fixed("Periodic period must be a power of two")},
      {"height", {pin(Shape::Dense{vals({0, 1})}, 0)}, fixed("Dense values length != trace height")},
  };
  for (const Row& r : rows)
    EXPECT_EQ(message(validate_fixed_columns(r.columns, layout, true, 3)), r.expected) << r.name;
}

TEST(ApplyFixedColumns, MarkersBecomeClosedFormsOthersStay) {
  uint8_t cells[8] = {};
  std::vector<PolyVariant> sources;
  // The sources all view the same 8 cells, matching 2^3 rows, so a source that is still a Column
  // was not replaced.
  for (int i = 0; i < 5; ++i) sources.push_back(PolyVariant::column(ColumnType::Bit, cells, 8));
  const std::vector<FixedColumn> fixed_cols = {
      pin(Shape::LastRow{}, 0), pin(Shape::FirstRow{}, 1), pin(Shape::Custom{{1, 0, 1}}, 2),
      pin(Shape::Periodic{vals({1, 0}), 2}, 3), pin(Shape::Sparse{{{1, v(1)}}}, 4)};
  ASSERT_TRUE(apply_fixed_columns(sources, 3, 5, fixed_cols).ok());

  const auto* last = sources[0].get_if<PolyVariant::LastRowAffine>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->num_vars, 3u);
  EXPECT_EQ(last->v, B256::one());
  const auto* first = sources[1].get_if<PolyVariant::Eq>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->scale, B256::one());
  // The first row is index 0, so its equality polynomial sits at the all-zero point, one
  // coordinate per variable.
  EXPECT_EQ(first->point, std::vector<B256>(3, B256::zero()));
  const auto* custom = sources[2].get_if<PolyVariant::Eq>();
  ASSERT_NE(custom, nullptr);
  // Each Custom bit becomes one coordinate in the same order: 1, 0, 1 gives one, zero, one.
  EXPECT_EQ(custom->point, (std::vector<B256>{B256::one(), B256::zero(), B256::one()}));
  EXPECT_NE(sources[3].get_if<PolyVariant::Column>(), nullptr);
  EXPECT_NE(sources[4].get_if<PolyVariant::Column>(), nullptr);
}

// Pins are applied one by one with no rollback. A caller that gets an error must expect sources
// changed by the pins before the failing one.
TEST(ApplyFixedColumns, FailuresKeepEarlierReplacements) {
  uint8_t cells[4] = {};
  std::vector<PolyVariant> sources(3, PolyVariant::column(ColumnType::Bit, cells, 4));
  // Column 3 is the first index outside a trace width of 3, but the pin on column 0 has already
  // taken effect.
  EXPECT_EQ(message(apply_fixed_columns(sources, 2, 3, std::vector{pin(Shape::FirstRow{}, 0), pin(Shape::LastRow{}, 3)})),
            "Protocol error (prover): fixed column col_idx out of trace_width");
  EXPECT_NE(sources[0].get_if<PolyVariant::Eq>(), nullptr);
  // Works on the same sources; columns 1 and 2 are still untouched after the first call. The
  // Custom point has 1 bit where num_vars is 2.
  EXPECT_EQ(message(apply_fixed_columns(sources, 2, 3, std::vector{pin(Shape::LastRow{}, 1), pin(Shape::Custom{{1}}, 2)})),
            "Protocol error (prover): fixed Custom bit width != num_vars");
  EXPECT_NE(sources[1].get_if<PolyVariant::LastRowAffine>(), nullptr);
  // The failing pin itself must leave its source as it was.
  EXPECT_NE(sources[2].get_if<PolyVariant::Column>(), nullptr);
}

}  // namespace
}  // namespace morvat
