/*
 * Checks the rank clock, a column that is zero except on a chosen list of rows, where the i-th
 * listed row holds scale * g^(offset + i). The first tests fill one column, then build the same
 * column from chunks; the later ones give offsets to the endpoints of several tables and build
 * every clock column a list of endpoints needs. Expected values come from the definition, through
 * rank_power and the plain row list that emitted writes out, so they share no code with the fill
 * beyond the powers themselves.
 */
#include "bus/rank_clock.h"

#include <gtest/gtest.h>

#include <random>

#include "bus/rank_generator.h"
#include "field/tower_basis.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"

namespace morvat {
namespace {

// Braces evaluate from left to right, so a given seed gives the same element on every platform.
B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }
B256 gpow(uint64_t e) { return B256::from_b128(rank_power(e)); }

// The list form: row numbers stand in emission order. The table has 2^num_vars rows, and a fill
// needs a buffer of exactly that length.
RankClock rows_clock(std::vector<uint64_t> rows, uint64_t offset, uint64_t num_vars) {
  return {RowRuns{RowRuns::Rows{std::move(rows)}}, offset, num_vars};
}
// The run form: each run repeats a pattern of offsets, given as the offsets in one period, the
// stride, the repeat count and the origin, in that order.
RankClock runs_clock(std::vector<SelectorRun> runs, uint64_t offset, uint64_t num_vars) {
  return {RowRuns{RowRuns::Runs{std::move(runs)}}, offset, num_vars};
}

// The emitted rows of a clock in emission order, written out one by one.
std::vector<uint64_t> emitted(const RankClock& c) {
  if (const auto* r = c.runs.get_if<RowRuns::Rows>()) return r->rows;
  std::vector<uint64_t> out;
  // Repeats form the outer loop and offsets the inner one, so {{0, 2}, 3, 5, 1} gives 1, 3, 4, 6,
  // 7, 9 and so on up to 15. A run without offsets emits nothing and uses up no power.
  for (const SelectorRun& run : c.runs.get_if<RowRuns::Runs>()->runs)
    for (uint64_t j = 0; j < run.count; ++j)
      for (uint64_t k : run.ones) out.push_back(run.origin + j * run.stride + k);
  return out;
}

TEST(RankClock, EmittedRowsCarryConsecutivePowers) {
  const RankClock c = rows_clock({2, 5, 9}, 3, 4);
  std::vector<B256> buf(16);
  ASSERT_TRUE(fill_rank_clock(c, buf, B256::one()).ok());
  for (uint64_t r = 0; r < 16; ++r) {
    const B256 want = r == 2 ? gpow(3) : r == 5 ? gpow(4) : r == 9 ? gpow(5) : B256::zero();
    EXPECT_EQ(buf[r], want) << r;
  }
  // A second fill adds: scales a and b leave (a + b) times the clock.
  std::mt19937_64 g(1);
  const B256 a = rnd(g), b = rnd(g);
  std::vector<B256> twice(16);
  ASSERT_TRUE(fill_rank_clock(c, twice, a).ok());
  ASSERT_TRUE(fill_rank_clock(c, twice, b).ok());
  for (uint64_t r = 0; r < 16; ++r) EXPECT_EQ(twice[r], (a + b) * buf[r]);
  // Offsets wrap at p: the third row after p - 2 carries g^0 = 1.
  std::vector<B256> wrap(16);
  ASSERT_TRUE(fill_rank_clock(rows_clock({0, 1, 2}, kRankOrder - 2, 4), wrap, B256::one()).ok());
  EXPECT_EQ(wrap[2], B256::one());
  EXPECT_EQ(wrap[0], gpow(kRankOrder - 2));
}

TEST(RankClock, LengthMismatchWritesNothing) {
  // Eight cells against the 16 rows of num_vars = 4. Starting from ones also shows a buffer that
  // was cleared before the length check, which zeros would hide.
  std::vector<B256> buf(8, B256::one());
  Status s = fill_rank_clock(rows_clock({1}, 0, 4), buf, B256::one());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ProverError::protocol("emit_rank", "clock buffer length differs from the table height"));
  EXPECT_EQ(buf, std::vector<B256>(8, B256::one()));
}

TEST(RankClock, ChunksAgreeWithTheWholeColumn) {
  std::mt19937_64 g(2);
  // Runs whose origins are not multiples of their strides, strides that are not
  // powers of two, an empty run, and a sparse row list.
  const std::vector<RankClock> clocks = {
      runs_clock({{{0, 2}, 3, 5, 1}, {{}, 4, 3, 20}, {{1}, 7, 9, 30}, {{0, 1, 2, 3}, 4, 100, 600}}, 17, 10),
      rows_clock({0, 3, 4, 100, 511, 512, 1000, 1023}, kRankOrder - 3, 10),
      runs_clock({{{0}, 1, 1024, 0}}, 0, 10),
  };
  for (const RankClock& c : clocks) {
    const B256 scale = rnd(g);
    std::vector<B256> whole(1024);
    ASSERT_TRUE(fill_rank_clock(c, whole, scale).ok());
    // Against the definition: the i-th emitted row gets scale g^(o + i).
    std::vector<B256> want(1024);
    const auto rows = emitted(c);
    // The offset is reduced before i is added. With offset p - 3 the fourth listed row, row 100,
    // reaches exponent p and so carries g^0.
    for (size_t i = 0; i < rows.size(); ++i) want[rows[i]] += scale * gpow(c.offset % kRankOrder + i);
    EXPECT_EQ(whole, want);
    // A chunk that starts at a later row must count the emitted rows before it. In the first clock
    // 10 + 0 + 9 rows precede row 600, which therefore carries g^(17 + 19) = g^36. Size 1000
    // leaves a last chunk of 24 rows, which the min below cuts to length.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
      std::vector<B256> parts(1024);
      for (size_t b = 0; b < 1024; b += chunk)
        add_rank_clock_rows(c, b, std::span(parts).subspan(b, std::min(chunk, 1024 - b)), scale);
      EXPECT_EQ(parts, whole) << chunk;
    }
  }
}

TEST(RankClock, AssignmentWalksThePlanPerSide) {
  // An endpoint with one data column and one EmitRank source. It has no selector, so all rows of
  // its table emit.
  auto ep = [](std::string id, EmitSide side) {
    PermutationCheck e;
    e.bus_id = std::move(id);
    e.spec.sources = {{SourceKind{SourceKind::Column{0}}, ""}, {SourceKind{SourceKind::EmitRank{side}}, ""}};
    return e;
  };
  PermutationCheck plain;
  plain.bus_id = "plain";
  plain.spec.sources = {{SourceKind{SourceKind::RowIndexLeBytes{2}}, ""}};
  // Both "o" endpoints are on the Request side and share one count, while plain has a row index
  // but no EmitRank source. It still takes a slot in the result, an empty one, so that slots and
  // checks keep the same index.
  const std::vector<PermutationCheck> main = {ep("o", EmitSide::Request), plain, ep("o", EmitSide::Request)};
  const std::vector<PermutationCheck> chip = {ep("o", EmitSide::Service), ep("q", EmitSide::Request)};
  std::vector<OrderedBusTable> tables = {{TableHeight::main(3), main, {}}, {TableHeight::chiplet(4), chip, {}}};
  Result<std::vector<TableRankClocks>> got = assign_rank_clocks(tables);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  const TableRankClocks& m = (*got)[0];
  ASSERT_EQ(m.size(), 3u);
  ASSERT_TRUE(m[0] && !m[1] && m[2]);
  EXPECT_EQ(m[0]->offset, 0u);
  EXPECT_EQ(m[2]->offset, 8u);  // after the first endpoint's 8 rows
  EXPECT_EQ(m[0]->num_vars, 3u);
  const TableRankClocks& c = (*got)[1];
  ASSERT_TRUE(c[0] && c[1]);
  EXPECT_EQ(c[0]->offset, 0u);  // the Service side counts on its own
  EXPECT_EQ(c[1]->offset, 0u);
  // Without a selector the clock is a single run over the whole table: offset 0, stride 1, 2^4 =
  // 16 repeats.
  EXPECT_EQ(c[1]->runs, (RowRuns{RowRuns::Runs{{SelectorRun{{0}, 1, 16, 0}}}}));

  tables[1].height = TableHeight::unknown();
  tables.pop_back();
  tables.push_back({TableHeight::unknown(), std::span(chip).first(1), {}});
  EXPECT_EQ(assign_rank_clocks(tables).error(),
            ProverError::protocol("emit_rank", "rank clocks need the height of every table"));
}

TEST(ClockColumns, EveryClockKindAgainstItsDefinition) {
  PermutationCheck a, b;
  a.spec.sources = {{SourceKind{SourceKind::Column{0}}, ""},
                    {SourceKind{SourceKind::RowIndexLeBytes{1}}, ""},
                    {SourceKind{SourceKind::RowIndexByte{1}}, ""}};
  b.spec.sources = {{SourceKind{SourceKind::EmitRank{EmitSide::Request}}, ""},
                    {SourceKind{SourceKind::Constant{5}}, ""},
                    {SourceKind{SourceKind::RowIndexLeBytes{8}}, ""}};
  // 2^13 rows carry the row index past one byte, so the second byte takes the values 0 to 31.
  const uint64_t rows = uint64_t{1} << 13;
  const std::vector<std::optional<RankClock>> clocks = {std::nullopt,
                                                        runs_clock({{{1}, 2, rows / 2, 0}}, 5, 13)};
  const std::vector<PermutationCheck> eps = {a, b};
  Result<std::vector<std::vector<B256>>> cols = build_clock_columns(eps, clocks, rows);
  ASSERT_TRUE(cols.ok());
  // Six sources give four columns: Column and Constant sources need no clock. The order is by
  // endpoint, then by source within it.
  ASSERT_EQ(cols->size(), 4u);
  // The integer's bits are coordinates in the tower basis, while cells are held in the polynomial
  // basis, hence the conversion.
  auto value = [](uint64_t v) { return B256::from_b128(tower_to_poly(B128{v, 0})); };
  for (uint64_t r = 0; r < rows; ++r) {
    ASSERT_EQ((*cols)[0][r], value(r & 0xff)) << r;
    ASSERT_EQ((*cols)[1][r], value((r >> 8) & 0xff)) << r;
    // The run emits the odd rows only: row 1 carries g^5, row 3 carries g^6.
    ASSERT_EQ((*cols)[2][r], r % 2 ? gpow(5 + r / 2) : B256::zero()) << r;
    ASSERT_EQ((*cols)[3][r], value(r)) << r;
  }
  EXPECT_EQ((*cols)[1][255], B256::zero());
  // An EmitRank source without a record.
  const std::vector<PermutationCheck> only_b = {b};
  EXPECT_EQ(build_clock_columns(only_b, {}, rows).error(),
            ProverError::protocol("emit_rank", "ordered bus spec has no rank clock"));
  // A slot that is present but empty fails just like a list that is too short.
  const std::vector<std::optional<RankClock>> none = {std::nullopt};
  EXPECT_EQ(build_clock_columns(only_b, none, rows).error(),
            ProverError::protocol("emit_rank", "ordered bus spec has no rank clock"));
}

}  // namespace
}  // namespace morvat
