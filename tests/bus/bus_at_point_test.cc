/*
 * Compares bus endpoints and lookup weights evaluated at a claim point with direct sums over the
 * table's rows. Random points come from point_of, and extension supplies the reference by
 * weighting each cell of a built column with its row weight. Other cases set slot coefficients,
 * selectors and error values against ones worked out by hand. Each test seeds its own generator,
 * so its points are the same on every run.
 */
#include "bus/bus_at_point.h"

#include <gtest/gtest.h>

#include <random>

#include "bus/rank_generator.h"
#include "field/tower_basis.h"
#include "program/bus_tag.h"
#include "tests/support/bus_endpoints.h"

namespace morvat {
namespace {

using test::src;

B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

// A claim point of k skipped and m further variables; any block weights will
// do for the closed forms, which hold for every point.
SkipWeights point_of(unsigned k, unsigned m, std::mt19937_64& g) {
  SkipWeights z;
  z.block_weights.resize(size_t{1} << k);
  // With nothing skipped the single block weight is one, so weight_sum is one as well and the
  // randomness of the point lies in rest alone.
  if (k == 0) z.block_weights[0] = B256::one();
  else
    for (B256& w : z.block_weights) w = rnd(g);
  // weight_sum is derived from block_weights and has to agree with them, so it is added up only
  // after they are drawn.
  z.weight_sum = B256::zero();
  for (const B256& w : z.block_weights) z.weight_sum += w;
  for (unsigned j = 0; j < m; ++j) z.rest.push_back(rnd(g));
  return z;
}

// sum over rows of W(r) x column[r].
B256 extension(const SkipWeights& z, const std::vector<B256>& col) {
  // The sum stops at the column's length, so the column needs all 2^(k + m) rows for this to be
  // its full extension.
  B256 acc{};
  for (uint64_t r = 0; r < col.size(); ++r) acc += z.row_weight(r) * col[r];
  return acc;
}

PermutationCheck lookup(std::vector<BusSource> s) {
  PermutationCheck e;
  e.bus_id = "l";
  e.spec.kind = BusKind::Lookup;
  e.spec.sources = std::move(s);
  return e;
}

RankClock runs_clock(std::vector<SelectorRun> runs, uint64_t o, uint64_t nv) {
  return {RowRuns{RowRuns::Runs{std::move(runs)}}, o, nv};
}
RankClock rows_clock(std::vector<uint64_t> rows, uint64_t o, uint64_t nv) {
  return {RowRuns{RowRuns::Rows{std::move(rows)}}, o, nv};
}

// Each clock source alone (a Lookup key of one slot with coefficient one and
// gamma zero): the closed form equals the extension of its column.
TEST(BusAtPoint, ClocksInClosedFormEqualTheirColumnsExtensions) {
  std::mt19937_64 g(1);
  const std::vector<SourceKind::Value> clocks = {
      SourceKind::RowIndexLeBytes{1}, SourceKind::RowIndexLeBytes{2}, SourceKind::RowIndexLeBytes{8},
      SourceKind::RowIndexByte{0},    SourceKind::RowIndexByte{1},    SourceKind::RowIndexByte{3},
      SourceKind::EmitRank{EmitSide::Request}};
  // The shapes include points without a skip, a skip larger than the rest (3 and 2), and a table
  // of a single row (0 and 0).
  for (auto [k, m] : {std::pair{0u, 10u}, std::pair{2u, 8u}, std::pair{3u, 2u}, std::pair{0u, 0u}}) {
    const SkipWeights z = point_of(k, m, g);
    const uint64_t nv = k + m, rows = uint64_t{1} << nv;
    std::vector<RankClock> rank_cases = {
        rows_clock({}, 5, nv),
        runs_clock({{{0}, 1, rows, 0}}, 0, nv),
    };
    // Only the one-row shape falls below 16. There rows - 5 would wrap around as an unsigned
    // number and rows / 16 would be zero, so the cases below need a taller table.
    if (rows >= 16) {
      rank_cases.push_back(rows_clock({1, 2, 7, rows - 1}, kRankOrder - 2, nv));
      rank_cases.push_back(runs_clock({{{1, 2}, 3, rows / 4, 5}, {{}, 2, 3, 0}, {{0, 4}, 5, 1, rows - 5}}, 11, nv));
      rank_cases.push_back(runs_clock({{{0, 1, 3}, 4, rows / 8, rows / 2}, {{2}, 8, rows / 16, 0}}, 1234567, nv));
    }
    for (const auto& kind : clocks) {
      const bool rank = std::holds_alternative<SourceKind::EmitRank>(kind);
      // Only EmitRank is given a rank clock; the other kinds would repeat the same check, so they
      // run once with an empty entry.
      for (size_t rc = 0; rc < (rank ? rank_cases.size() : 1); ++rc) {
        const std::vector<PermutationCheck> eps = {lookup({src(kind)})};
        std::vector<std::optional<RankClock>> rcs = {std::nullopt};
        if (rank) rcs[0] = rank_cases[rc];
        Result<std::vector<std::vector<B256>>> cols = build_clock_columns(eps, rcs, rows);
        ASSERT_TRUE(cols.ok());
        Result<EndpointAtPoint> at = eval_bus_endpoints_at(0, eps[0], 4, B256::zero(), B256::one(), z, rcs);
        ASSERT_TRUE(at.ok());
        EXPECT_EQ(at->constant, extension(z, (*cols)[0])) << k << " " << m << " " << rc;
        // A clock is computed from the row index or the rank record and reads no table column, so
        // its whole value belongs in the constant.
        EXPECT_TRUE(at->column_terms.empty());
      }
    }
  }
}

TEST(BusAtPoint, SlotsSelectorsAndErrors) {
  std::mt19937_64 g(2);
  const SkipWeights z = point_of(1, 4, g);
  const B256 gamma = rnd(g), beta = rnd(g);
  PermutationCheck e;
  e.bus_id = "perm";
  // The constant has bits in both 64-bit words: 9 << 100 is 9 << 36 in the high word, hence the
  // expected B128 of {77, 9 << 36} below, which is converted from tower form before it is scaled.
  const u128 v = (u128(9) << 100) | 77;
  e.spec.sources = {src(SourceKind::Column{3}), src(SourceKind::Constant{v}), src(SourceKind::Columns{{0, 5}}),
                    src(SourceKind::PhaseColumn{2})};
  e.spec.selector = 1;
  e.spec.recv_selector = 4;
  Result<EndpointAtPoint> at = eval_bus_endpoints_at(0, e, 6, gamma, beta, z, {});
  ASSERT_TRUE(at.ok());
  // Slots take rising powers of beta in source order, and a Columns source uses one power for each
  // column. Column 3 gets 1, the constant beta, columns 0 and 5 get beta^2 and beta^3, the phase
  // column beta^4, and the bus tag follows with beta^5.
  const B256 b2 = beta * beta, b3 = b2 * beta, b4 = b3 * beta, b5 = b4 * beta;
  const B256 tag = bus_tag_element("perm");
  EXPECT_EQ(at->constant, gamma + b5 * tag + beta * B256::from_b128(tower_to_poly(B128{77, uint64_t{9} << 36})));
  const std::vector<std::pair<uint32_t, B256>> terms = {{3, B256::one()}, {0, b2}, {5, b3}, {2, b4}};
  EXPECT_EQ(at->column_terms, terms);
  EXPECT_EQ(at->selector, 1u);
  EXPECT_EQ(at->recv_selector, 4u);

  const auto outside = ProverError::protocol("logup", "bus spec column outside the table");
  EXPECT_EQ(eval_bus_endpoints_at(0, e, 5, gamma, beta, z, {}).error(), outside);  // column 5
  // With column 3 as the one source left, the key fits into six columns. The error must therefore
  // come from recv_selector 9, which shows that selectors are held to the same range as sources.
  PermutationCheck s = e;
  s.spec.sources.resize(1);
  s.spec.recv_selector = 9;
  EXPECT_EQ(eval_bus_endpoints_at(0, s, 6, gamma, beta, z, {}).error(), outside);
  // A missing record, and one made for another height.
  PermutationCheck r = lookup({src(SourceKind::EmitRank{EmitSide::Service})});
  EXPECT_EQ(eval_bus_endpoints_at(0, r, 6, gamma, beta, z, {}).error(),
            ProverError::protocol("emit_rank", "ordered bus spec has no rank clock"));
  // The point has 1 + 4 = 5 variables and this record is made for 4. A record is present this
  // time, so the height comparison is what fails.
  const std::vector<std::optional<RankClock>> other = {rows_clock({1}, 0, 4)};
  EXPECT_EQ(eval_bus_endpoints_at(0, r, 6, gamma, beta, z, other).error(),
            ProverError::protocol("emit_rank", "evaluation point length differs from the table's num_vars"));

  // The job form reads the context's endpoint.
  const std::vector<PermutationCheck> eps = {r, e};
  // Job 1 is the second endpoint, e, and must repeat the direct result. Job 2 lies past the two
  // endpoints and is a fault that throws, not an error in the Result.
  const BusEvalContext ctx{eps, 6, gamma, beta, &z, {}};
  EXPECT_EQ(*eval_bus_endpoints_job(ctx, 1), *at);
  EXPECT_THROW((void)eval_bus_endpoints_job(ctx, 2), InternalFault);
}

TEST(BusAtPoint, LookupWeightAtTheClaimPointIsItsExtension) {
  std::mt19937_64 g(3);
  // The bus point has nine coordinates, so the six-variable tables need only part of it and the
  // nine-variable table needs all of it.
  LookupBusPoints points;
  for (int j = 0; j < 9; ++j) points["l"].push_back(rnd(g));
  const std::vector<PermutationCheck> eps = {lookup({src(SourceKind::Column{0})})};
  for (auto [k, m] : {std::pair{0u, 6u}, std::pair{2u, 4u}, std::pair{0u, 9u}}) {
    const SkipWeights z = point_of(k, m, g);
    Result<LookupWeights> w = lookup_bus_points(eps, uint64_t{1} << (k + m), points);
    ASSERT_TRUE(w.ok());
    Result<B256> at = lookup_bus_point_at_claim("l", points, z);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(*at, extension(z, w->at("l"))) << k << " " << m;
  }
  const SkipWeights z = point_of(0, 3, g);
  // Without a bus id the weight is one, whatever the points hold, so such an endpoint can be
  // multiplied by it unchanged.
  EXPECT_EQ(*lookup_bus_point_at_claim(std::nullopt, points, z), B256::one());
  EXPECT_EQ(lookup_bus_point_at_claim("x", points, z).error(),
            ProverError::protocol("logup", "lookup bus spec missing r_bus point"));
  // This table has 1 + 9 = 10 variables against nine coordinates, one more than the bus point can
  // cover.
  EXPECT_EQ(lookup_bus_point_at_claim("l", points, point_of(1, 9, g)).error(),
            ProverError::protocol("logup", "r_bus shorter than table num_vars"));
}

}  // namespace
}  // namespace morvat
