/*
 * Exercises the rules for ordered buses, whose endpoints carry an EmitRank source, from planning
 * to balancing. Hand-built tables go through view into plan_ordered_buses, which turns each
 * ordered endpoint into a pinned selector with its place in the program. Later tests take such
 * selectors, resolve them against a height into row runs, count the ones, and add the counts up
 * per bus and side under a fixed bound. The last tests run whole tables through the totals and the
 * comparison of the two sides. Failures are matched by their full message text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/ordered_buses.h"

namespace morvat {
namespace {

// Folds success and failure into one string, so a table row can expect either with a single
// EXPECT_EQ. The value of a successful Result is dropped and has to be checked separately.
std::string message(const Status& s) { return s.ok() ? "ok" : s.error().message(); }
template <class T>
std::string message(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}
// Only errors of the bus rules carry this prefix. Errors raised under another heading, such as
// fixed_column or emit_rank, are spelled out in full where they are expected.
std::string logup(const char* m) { return std::string("Protocol error (logup_bus): ") + m; }

const B256 kOne = B256::one();
const B256 kZero = B256::zero();
// Neither zero nor one, which makes it the sample for selector values that are not bits.
const B256 kTwo{{2, 0}, {}};

BusSource src(SourceKind::Value k) { return {{std::move(k)}, ""}; }
BusSource rank(EmitSide side = EmitSide::Request) { return src(SourceKind::EmitRank{side}); }

PermutationCheck ep(std::string id, std::vector<BusSource> sources, std::optional<uint64_t> selector = {},
                    BusKind kind = BusKind::Permutation) {
  PermutationCheck e{std::move(id), {}};
  e.spec.kind = kind;
  e.spec.sources = std::move(sources);
  e.spec.selector = selector;
  return e;
}

FixedColumn fixed_at(uint64_t col, FixedShapeKind::Payload shape) { return {{std::move(shape)}, col}; }

struct Table {
  TableHeight height;
  std::vector<PermutationCheck> endpoints;
  std::vector<FixedColumn> fixed;
};

// Keeps the order of the tables, so a table's position in the test vector is the table index that
// a plan entry reports.
std::vector<OrderedBusTable> view(const std::vector<Table>& tables) {
  std::vector<OrderedBusTable> out;
  for (const Table& t : tables) out.push_back({t.height, t.endpoints, t.fixed});
  return out;
}

const char* kTwoRanks = "ordered bus endpoint carries more than one EmitRank source";
const char* kNoRank = "ordered bus endpoint has no EmitRank source; a witness column in the clock slot mimics any rank";
const char* kDisagree = "ordered bus endpoints disagree on the EmitRank slot position or on the key width";
const char* kLookup = "ordered bus endpoint is Lookup kind; ranks order Permutation buses only";
const char* kRecv = "ordered bus endpoint has a recv_selector; a paired row has no single rank";
const char* kWitness = "ordered bus selector is a witness column; the verifier counts ranks over the pinned shape";
const char* kShape = "ordered bus selector must be None or pinned to Cadence, Segments, Periodic or Sparse";
const char* kBits = "ordered bus selector takes a value outside {0, 1}; a rank counts rows where it is one";
// The rule works per side and concerns chiplet tables only. Main may repeat an endpoint without a
// selector, a Request endpoint does not block a Service one, and a chiplet whose height is already
// known is still refused when another endpoint follows on its side.
const char* kOpen =
    "ordered bus chiplet endpoint with a None or Periodic selector must be last on its side; the prover picks the "
    "chiplet's height";
const char* kPast = "ordered bus selector reaches past the table height";
const char* kTooMany = "an ordered bus side emits p = 67280421310721 times or more; rank labels would repeat";

TEST(PlanOrderedBuses, RulesInTheirOrder) {
  // Heights are exponents: main(4) stands for 16 rows.
  const TableHeight main = TableHeight::main(4), chip = TableHeight::unknown();
  // Each pinned column triggers or satisfies a different selector rule. Column 0 is left out on
  // purpose, so a selector of 0 counts as a witness column.
  const std::vector<FixedColumn> pins = {
      fixed_at(1, FixedShapeKind::Cadence{{kOne, kZero}, 2, 4, 0}),
      fixed_at(2, FixedShapeKind::Dense{{kOne}}),
      fixed_at(3, FixedShapeKind::Periodic{{kOne, kTwo}, 2}),
      fixed_at(4, FixedShapeKind::Periodic{{kOne, kOne, kOne}, 3}),
      fixed_at(5, FixedShapeKind::FirstRow{}),
      fixed_at(6, FixedShapeKind::Sparse{{{5, kOne}, {2, kTwo}}}),
  };
  // Both selectors point at the valid cadence in column 1, so the presence of recv_selector is the
  // only rule this endpoint breaks.
  PermutationCheck recv = ep("o", {rank()});
  recv.spec.selector = 1;
  recv.spec.recv_selector = 1;
  struct Row {
    const char* name;
    std::vector<Table> tables;
    std::string expected;
  };
  // Width and rank position are counted in expanded values, not in list entries. Columns{0, 1}
  // plus a rank matches Column, Constant and a rank, since both put the rank after two values, but
  // it disagrees with a single Column plus a rank. Where an endpoint breaks several rules the
  // earlier one is reported: an endpoint with no sources also has the wrong width, yet the missing
  // rank is named. Bus "u" has no rank on any endpoint, so its Lookup kind and its unpinned
  // selector pass.
  const Row rows[] = {
      {"unordered buses are not touched", {{chip, {ep("u", {}, 0, BusKind::Lookup), ep("u", {})}, {}}}, "ok"},
      {"a second rank", {{main, {ep("o", {rank(), rank(EmitSide::Service)})}, {}}}, logup(kTwoRanks)},
      {"no rank on an ordered bus", {{main, {ep("o", {rank()})}, {}}, {chip, {ep("o", {src(SourceKind::Column{0})})}, {}}},
       logup(kNoRank)},
      {"no sources", {{main, {ep("o", {rank()}), ep("o", {})}, {}}}, logup(kNoRank)},
      {"slot position", {{main, {ep("o", {rank(), src(SourceKind::Column{0})}), ep("o", {src(SourceKind::Column{0}), rank()})}, {}}},
       logup(kDisagree)},
      {"key width counts listed columns",
       {{main, {ep("o", {src(SourceKind::Columns{{0, 1}}), rank()}), ep("o", {src(SourceKind::Column{0}), rank()})}, {}}},
       logup(kDisagree)},
      {"same shape", {{main, {ep("o", {src(SourceKind::Columns{{0, 1}}), rank()}), ep("o", {src(SourceKind::Column{3}), src(SourceKind::Constant{1}), rank()})}, {}}},
       "ok"},
      {"lookup", {{main, {ep("o", {rank()}, {}, BusKind::Lookup)}, {}}}, logup(kLookup)},
      {"recv selector", {{main, {recv}, pins}}, logup(kRecv)},
      {"witness selector", {{main, {ep("o", {rank()}, 0)}, pins}}, logup(kWitness)},
      {"dense selector", {{main, {ep("o", {rank()}, 2)}, pins}}, logup(kShape)},
      {"first row selector", {{main, {ep("o", {rank()}, 5)}, pins}}, logup(kShape)},
      {"periodic of non-bits", {{main, {ep("o", {rank()}, 3)}, pins}}, logup(kBits)},
      {"sparse of non-bits", {{main, {ep("o", {rank()}, 6)}, pins}}, logup(kBits)},
      {"the shape's own rules", {{main, {ep("o", {rank()}, 4)}, pins}},
       "Protocol error (fixed_column): Periodic period must be a power of two"},
      {"main absent selector is not open-ended", {{main, {ep("o", {rank()}), ep("o", {rank()})}, {}}}, "ok"},
      {"chiplet absent selector then more", {{chip, {ep("o", {rank()}), ep("o", {rank()}, 1)}, pins}}, logup(kOpen)},
      {"other side is not closed", {{chip, {ep("o", {rank()}), ep("o", {rank(EmitSide::Service)})}, {}}}, "ok"},
      {"known chiplet height is open-ended too",
       {{TableHeight::chiplet(3), {ep("o", {rank()})}, {}}, {main, {ep("o", {rank()})}, {}}}, logup(kOpen)},
      {"a cadence selector closes nothing", {{chip, {ep("o", {rank()}, 1), ep("o", {rank()})}, pins}}, "ok"},
  };
  for (const Row& r : rows) EXPECT_EQ(message(plan_ordered_buses(view(r.tables))), r.expected) << r.name;
}

TEST(PlanOrderedBuses, EntriesInWalkOrder) {
  const std::vector<Table> tables = {
      {TableHeight::main(4), {ep("x", {}, {}, BusKind::Lookup), ep("o", {rank()})}, {}},
      {TableHeight::unknown(),
       {ep("o", {rank(EmitSide::Service)}, 1), ep("p", {rank()}, 2)},
       {fixed_at(1, FixedShapeKind::Sparse{{{5, kOne}, {2, kOne}, {3, kZero}}}),
        fixed_at(2, FixedShapeKind::Segments{{{{kOne, kZero}, 2, 2, 0}, {{kZero, kOne}, 2, 1, 8}}})}},
  };
  const Result<std::vector<OrderedEndpoint>> plan = plan_ordered_buses(view(tables));
  // Stops the test here on failure, because the plan is dereferenced below.
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // An entry holds the selector, height, bus id, table index, endpoint index, and side. The Lookup
  // endpoint "x" gets no entry but still counts, so the first "o" has endpoint index 1. Sparse
  // entries come out sorted with zeros dropped: rows 5, 2 and 3 with values 1, 1 and 0 become {2,
  // 5}. Segment patterns become the offsets of their ones, {1, 0} giving {0} and {0, 1} giving
  // {1}, while stride, count and origin carry over.
  const std::vector<OrderedEndpoint> expected = {
      {PinnedSelector::every_row(), 4, "o", 0, 1, EmitSide::Request},
      {{PinnedSelector::Rows{{2, 5}}}, std::nullopt, "o", 1, 0, EmitSide::Service},
      {{PinnedSelector::Runs{{{{0}, 2, 2, 0}, {{1}, 2, 1, 8}}}}, std::nullopt, "p", 1, 1, EmitSide::Request},
  };
  EXPECT_EQ(*plan, expected);
}

TEST(SelectorRowRuns, HeightsAndCounts) {
  // Offsets 0 and 2 in a stride of 4, repeated 4 times, span exactly the 16 rows of height 4 and
  // select 2 x 4 = 8 of them.
  const PinnedSelector cadence0{PinnedSelector::Runs{{{{0, 2}, 4, 4, 0}}}};
  // Starting at row 1, the last selected row is 1 + 12 + 2 = 15 and would still fit. The run is
  // refused because its last full stride ends at 17, so the bound applies to the whole span.
  const PinnedSelector cadence1{PinnedSelector::Runs{{{{0, 2}, 4, 4, 1}}}};
  EXPECT_EQ(message(selector_row_runs(cadence1, 4)), logup(kPast));
  const Result<RowRuns> runs = selector_row_runs(cadence0, 4);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(ordered_bus_emit_count(*runs), 8u);

  const PinnedSelector rows{PinnedSelector::Rows{{2, 5}}};
  EXPECT_EQ(ordered_bus_emit_count(*selector_row_runs(rows, 3)), 2u);
  // Height 2 gives rows 0 to 3, which leaves row 5 outside; at height 3 the same selector fits.
  EXPECT_EQ(message(selector_row_runs(rows, 2)), logup(kPast));
  EXPECT_EQ(ordered_bus_emit_count(*selector_row_runs(PinnedSelector{PinnedSelector::Rows{}}, 0)), 0u);

  const PinnedSelector period8{PinnedSelector::Periodic{8, {3}}};
  // A period of 8 does not fit even once into 4 rows, so it is an error and not a count of zero.
  EXPECT_EQ(message(selector_row_runs(period8, 2)), logup(kPast));
  const PinnedSelector period4{PinnedSelector::Periodic{4, {1}}};
  const Result<RowRuns> p = selector_row_runs(period4, 4);
  ASSERT_TRUE(p.ok());
  // With a height known, a periodic selector becomes an ordinary run: 16 rows / period 4 = 4
  // repeats from row 0.
  EXPECT_EQ(*p, (RowRuns{RowRuns::Runs{{{{1}, 4, 4, 0}}}}));
  EXPECT_EQ(ordered_bus_emit_count(*p), 4u);
  EXPECT_EQ(ordered_bus_emit_count(*selector_row_runs(PinnedSelector::every_row(), 5)), 32u);

  // 2^64 rows cannot be counted in 64 bits, so the height itself is refused before the selector
  // matters. 63 is the largest exponent accepted.
  EXPECT_EQ(message(selector_row_runs(period4, 64)),
            "Protocol error (emit_rank): table num_vars exceeds the address width");
  EXPECT_EQ(ordered_bus_emit_count(*selector_row_runs(PinnedSelector::every_row(), 63)), uint64_t{1} << 63);
  // A run whose end wraps 64 bits reaches past every table.
  const PinnedSelector wraps{PinnedSelector::Runs{{{{0}, 2, uint64_t{1} << 63, 4}}}};
  // The span 2 x 2^63 is 2^64, which becomes 0 in 64 bits. With the origin added the end would
  // look like row 4, well inside the table, so the arithmetic has to detect the overflow.
  EXPECT_EQ(message(selector_row_runs(wraps, 63)), logup(kPast));
}

TEST(EndpointEmitCount, WithAndWithoutHeight) {
  const PinnedSelector periodic{PinnedSelector::Periodic{4, {0, 3}}};
  // The outer star unwraps the Result and leaves an optional. A missing height is not an error
  // here; the count is just unknown, because the number of periods depends on it.
  EXPECT_EQ(*endpoint_emit_count(periodic, std::nullopt), std::nullopt);
  EXPECT_EQ(*endpoint_emit_count(periodic, 4), 8u);
  const PinnedSelector runs{PinnedSelector::Runs{{{{0}, 2, 3, 0}, {{0, 1}, 2, 2, 6}}}};
  // Runs carry their own repeat counts, so no height is needed: 1 x 3 + 2 x 2 = 7.
  EXPECT_EQ(*endpoint_emit_count(runs, std::nullopt), 7u);
  // A given height is still enforced. The second run ends at 6 + 2 x 2 = 10, past the 8 rows of
  // height 3.
  EXPECT_EQ(message(endpoint_emit_count(runs, 3)), logup(kPast));
  EXPECT_EQ(*endpoint_emit_count(PinnedSelector{PinnedSelector::Rows{{1, 9}}}, std::nullopt), 2u);
}

// The bound is exclusive: a total of 67280421310720 passes and one more fails, whichever argument
// brings it there.
TEST(AddEmitCount, TheRankLabelBound) {
  EXPECT_EQ(*add_emit_count(0, 67280421310720ull), 67280421310720ull);
  EXPECT_EQ(*add_emit_count(67280421310719ull, 1), 67280421310720ull);
  EXPECT_EQ(message(add_emit_count(67280421310720ull, 1)), logup(kTooMany));
  EXPECT_EQ(message(add_emit_count(0, kRankLabelBound)), logup(kTooMany));
  // This sum wraps to 1 in 64 bits, so checking only the wrapped result against the bound would
  // let it through.
  EXPECT_EQ(message(add_emit_count(UINT64_MAX, 2)), logup(kTooMany));
}

TEST(CheckOrderedBuses, SideTotalsAndTheEmissionLimit) {
  // Stride-1 cadences count their rows without a height.
  auto cadence = [](uint64_t count, uint64_t origin) {
    return fixed_at(1, FixedShapeKind::Cadence{{kOne}, 1, count, origin});
  };
  // The largest total one side may reach.
  const uint64_t max = kRankLabelBound - 1;
  {
    const std::vector<Table> t = {{TableHeight::unknown(), {ep("o", {rank()}, 1)}, {cadence(max, 0)}}};
    const Result<SideTotals> totals = check_ordered_buses(view(t));
    ASSERT_TRUE(totals.ok());
    EXPECT_EQ(totals->at({"o", EmitSide::Request}), max);
  }
  {
    // Both endpoints are on the Request side, so the single row of the second table lifts the
    // total from max to the bound.
    const std::vector<Table> t = {{TableHeight::unknown(), {ep("o", {rank()}, 1)}, {cadence(max, 0)}},
                                  {TableHeight::unknown(), {ep("o", {rank()}, 1)}, {cadence(1, 0)}}};
    EXPECT_EQ(message(check_ordered_buses(view(t))), logup(kTooMany));
    // Each side has its own total.
    std::vector<Table> sides = t;
    // Moving the second endpoint to Service leaves max on one side and 1 on the other, both under
    // the bound.
    sides[1].endpoints[0].spec.sources[0] = rank(EmitSide::Service);
    EXPECT_TRUE(check_ordered_buses(view(sides)).ok());
  }
  {
    // An unknown count (a Periodic selector of a table of unknown height)
    // makes its side unknown for good; a known height gives H / period x ones.
    const std::vector<FixedColumn> periodic = {fixed_at(1, FixedShapeKind::Periodic{{kOne, kZero}, 2})};
    // Main comes first because the open-ended chiplet endpoint must be the last one on the Request
    // side. Main alone would add 8 / 2 x 1 = 4 there, but the unknown chiplet count erases that
    // figure, while Service keeps its own 4.
    const std::vector<Table> t = {{TableHeight::main(3), {ep("o", {rank()}, 1)}, periodic},
                                  {TableHeight::unknown(), {ep("o", {rank()}, 1)}, periodic},
                                  {TableHeight::chiplet(3), {ep("o", {rank(EmitSide::Service)}, 1)}, periodic}};
    const Result<SideTotals> totals = check_ordered_buses(view(t));
    ASSERT_TRUE(totals.ok()) << totals.error().message();
    EXPECT_EQ(totals->at({"o", EmitSide::Request}), std::nullopt);
    EXPECT_EQ(totals->at({"o", EmitSide::Service}), 4u);
    EXPECT_TRUE(validate_ordered_buses(view(t)).ok());
    // Request is unknown, so there is no pair of numbers to compare and the balance check passes.
    EXPECT_TRUE(check_ordered_bus_balance(view(t)).ok());
  }
}

TEST(CheckOrderedBusBalance, KnownSidesMustMatch) {
  // Column 1 selects two rows and column 2 selects one. Switching an endpoint between them changes
  // its count without touching the rest of the table.
  const std::vector<FixedColumn> pins = {fixed_at(1, FixedShapeKind::Sparse{{{0, kOne}, {1, kOne}}}),
                                         fixed_at(2, FixedShapeKind::Sparse{{{0, kOne}}})};
  const std::vector<Table> equal = {{TableHeight::main(2), {ep("o", {rank()}, 1)}, pins},
                                    {TableHeight::unknown(), {ep("o", {rank(EmitSide::Service)}, 1)}, pins}};
  EXPECT_TRUE(check_ordered_bus_balance(view(equal)).ok());
  std::vector<Table> unequal = equal;
  // Service now emits 1 row against 2 on the Request side. Both counts are known, so the mismatch
  // can be reported.
  unequal[1].endpoints[0].spec.selector = 2;
  EXPECT_EQ(message(check_ordered_bus_balance(view(unequal))),
            logup("ordered bus sides emit different counts; the bus cannot balance"));
  // The static check keeps the totals and does not balance them.
  EXPECT_TRUE(validate_ordered_buses(view(unequal)).ok());
  // One side only passes.
  const std::vector<Table> one_side = {{TableHeight::main(2), {ep("o", {rank()}, 1), ep("o", {rank()}, 2)}, pins}};
  // Request totals 2 + 1 = 3 here and Service has no endpoint at all. A side that is absent is not
  // treated as a count of zero.
  EXPECT_TRUE(check_ordered_bus_balance(view(one_side)).ok());
}

}  // namespace
}  // namespace morvat
