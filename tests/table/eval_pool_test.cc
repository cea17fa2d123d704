// prove_eval_batch over a real FoldPool: tables of several column types laid
// out by the pool, unit streams over random columns, claimed values computed
// by brute force from the streams' own cells, and the batch replayed by the
// verifier of tests/table/eval_fixture.h with the pool's claim weights.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "commit/fold_pool.h"
#include "commit/mask_stream.h"
#include "commit/one_time_pad.h"
#include "program/column_type.h"
#include "field/tower_basis.h"
#include "table/eval_batch.h"
#include "tests/support/reference_sources.h"
#include "tests/support/test_pools.h"
#include "tests/table/eval_fixture.h"

namespace morvat {
namespace {

struct TableSpec {
  uint64_t vars;
  uint64_t columns;
  ColumnType type;
  std::vector<uint64_t> next_row;  // columns read one row ahead
  uint64_t skip_log;               // the claim point's skip block
};

// Bits [first, first + w) of a B128 in tower form, as a tower-form element.
B128 tower_bits(const B128& t, uint64_t first, uint64_t w) {
  if (w == 128) return t;
  const uint64_t word = first < 64 ? t.lo : t.hi;
  const uint64_t v = (word >> (first % 64)) & (w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1);
  return {v, 0};
}

struct PoolInstance {
  FoldPool pool;
  std::vector<std::vector<uint8_t>> columns;  // the cells of every placed column
  std::vector<MaskStream> streams;
  std::vector<const MaskStream*> stream_ptrs;
  std::vector<std::vector<B128>> cells;  // per unit, cell x + (slot << v)
  std::vector<std::vector<B256>> skip, points;
  test::EvalFixture claims;  // the pool's view, the claimed values, the records

  void rebuild_records() {
    claims.claims.clear();
    for (size_t t = 0; t < skip.size(); ++t) claims.claims.push_back({skip[t], points[t], claims.values[t]});
  }
};

ProofConfig config(bool zk) {
  ProofConfig c;
  c.fold_arity_log = 2;
  c.early_stop_vars = 2;
  c.log_inv_rate = 1;
  c.num_queries = 2;
  c.zero_knowledge = zk;
  c.outer_queries = 1;
  return c;
}

PoolInstance make_instance(const std::vector<TableSpec>& specs, bool zk, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<FoldTableInput> in;
  for (const TableSpec& s : specs) {
    const std::vector<ColumnType> layout(s.columns, s.type);
    std::vector<uint8_t> marks(s.columns, 0);
    for (uint64_t c : s.next_row) marks[c] = 1;
    Result<RingSwitchPlan> plan = RingSwitchPlan::create(layout, std::nullopt, zk ? 1 : 0, 0, marks);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    in.push_back({std::move(plan).value(), s.vars});
  }
  Result<FoldPool> pool = FoldPool::layout(std::move(in), config(zk));
  EXPECT_TRUE(pool.ok()) << pool.error().message();
  PoolInstance inst{std::move(pool).value(), {}, {}, {}, {}, {}, {}, {}};
  const FoldPool& p = inst.pool;

  // Which table column each slot holds; every other slot is a mask column.
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>> placed;
  for (uint64_t t = 0; t < p.tables.size(); ++t)
    for (uint64_t i = 0; i < p.tables[t].slots.size(); ++i) {
      const ClaimSlot& s = p.tables[t].slots[i];
      if (s.present) placed[{s.unit, s.column}] = {t, i};
    }
  for (const auto& entry : placed) {
    const auto [t, i] = entry.second;
    const PlanUnit& u = p.tables[t].plan.units[i];
    std::vector<uint8_t> bytes(cell_bytes(u.type) << p.tables[t].num_vars);
    for (uint8_t& b : bytes) b = u.type == ColumnType::Bit ? g() & 1 : static_cast<uint8_t>(g());
    inst.columns.push_back(std::move(bytes));
  }
  size_t next_column = 0;
  std::map<std::pair<uint64_t, uint64_t>, const std::vector<uint8_t>*> data;
  for (const auto& entry : placed) data[entry.first] = &inst.columns[next_column++];

  for (uint64_t k = 0; k < p.params.units.size(); ++k) {
    const FoldUnit& u = p.params.units[k];
    const uint64_t lr = std::min(u.log_rows, u.vars);
    std::vector<StreamColumn> cols;
    for (uint64_t c = 0; c < (uint64_t{1} << (u.vars - lr)); ++c) {
      auto it = placed.find({k, c});
      if (it == placed.end()) {
        cols.push_back(StreamColumn::mask(1000 * k + c));
        continue;
      }
      const PlanUnit& pu = p.tables[it->second.first].plan.units[it->second.second];
      cols.push_back(StreamColumn::column({static_cast<uint8_t>(pu.type), data[{k, c}]->data(), uint64_t{1} << lr}));
    }
    std::array<uint8_t, 32> key{};
    key[0] = static_cast<uint8_t>(seed + k);
    Result<MaskStream> s = MaskStream::create(u.field, lr, u.vars - lr, key, std::move(cols));
    EXPECT_TRUE(s.ok()) << s.error().message();
    inst.streams.push_back(std::move(s).value());
  }
  for (const MaskStream& s : inst.streams) {
    inst.stream_ptrs.push_back(&s);
    std::vector<B128> lanes(s.num_cells());
    const uint64_t rows = uint64_t{1} << s.log_rows();
    for (uint64_t c = 0; c < (uint64_t{1} << s.log_columns()); ++c)
      EXPECT_TRUE(s.read_unit_rows_b128(c, 0, std::span(lanes).subspan(c * rows, rows)).ok());
    inst.cells.push_back(std::move(lanes));
  }

  // Claimed values by brute force: slice j of a column is bits j w .. of the
  // tower form of its cells; W(row) = eq(point, row >> s) skip[row mod 2^s].
  inst.claims.pool = eval_pool_view(p);
  for (uint64_t t = 0; t < p.tables.size(); ++t) {
    const TableFold& tf = p.tables[t];
    const uint64_t s = specs[t].skip_log, n = tf.num_vars - s, rows = uint64_t{1} << tf.num_vars;
    std::vector<B256> skip(uint64_t{1} << s), point(n);
    for (B256& v : skip) v = {{g(), g()}, {g(), g()}};
    if (s == 0) skip[0] = B256::one();
    for (B256& v : point) v = {{g(), g()}, {g(), g()}};
    const std::vector<B256> eq = test::reference_eq_table(point);
    std::vector<B256> w(rows);
    for (uint64_t r = 0; r < rows; ++r) w[r] = eq[r >> s] * skip[r & ((uint64_t{1} << s) - 1)];

    const uint64_t positions = tf.plan.next_row_slots.size();
    std::vector<B256> values(positions + tf.plan.num_next_row_slots);
    for (B256& v : values) v = {{g(), g()}, {g(), g()}};  // unplaced columns claim anything
    for (uint64_t i = 0; i < tf.plan.units.size(); ++i) {
      const ClaimSlot& slot = tf.slots[i];
      if (!slot.present) continue;
      const PlanUnit& pu = tf.plan.units[i];
      const uint64_t width = field_bits(pu.type);
      const std::vector<B128>& unit = inst.cells[slot.unit];
      for (uint64_t j = 0; j < pu.positions.size(); ++j) {
        B256 value, next;
        for (uint64_t r = 0; r < rows; ++r) {
          auto slice = [&](uint64_t row) {
            const B128 tw = poly_to_tower(unit[row + (slot.column << tf.num_vars)]);
            return B256::from_b128(tower_to_poly(tower_bits(tw, j * width, width)));
          };
          value += w[r] * slice(r);
          next += w[r] * slice((r + 1) % rows);
        }
        const uint64_t pos = pu.positions[j];
        values[pos] = value;
        const PlanNextRowSlot& nr = tf.plan.next_row_slots[pos];
        if (nr.present) values[positions + nr.index] = next;
      }
    }
    inst.skip.push_back(std::move(skip));
    inst.points.push_back(std::move(point));
    inst.claims.values.push_back(std::move(values));
  }
  inst.rebuild_records();
  return inst;
}

Transcript fresh() {
  const uint8_t label[] = {'p', 'o', 'o', 'l'};
  return Transcript::create(label);
}

// The pool's claim weights at the batch's own draws.
std::vector<EvalCoefficients> coefficients_of(const PoolInstance& inst, const EvalBatchOutput& out) {
  std::vector<B256> rho;
  for (const B256& r : out.rho) rho.push_back(tower_to_poly(r));
  Result<std::vector<EvalCoefficients>> c = eval_claim_coefficients(inst.pool, inst.claims.pool, out.eta, rho);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Tables of every narrow width and of B128, next-row columns among them, a
// table wider than one unit (its further run), skip blocks of 1, 2 and 4.
std::vector<TableSpec> mixed_tables() {
  return {{6, 5, ColumnType::B32, {0, 3}, 1},
          {4, 3, ColumnType::B8, {2}, 0},
          {5, 2, ColumnType::B128, {0, 1}, 2},
          {5, 3, ColumnType::B16, {}, 0},
          {3, 2, ColumnType::B64, {1}, 1}};
}

TEST(EvalPool, TheBatchOverAFoldPoolReplays) {
  for (bool zk : {false, true}) {
    PoolInstance inst = make_instance(mixed_tables(), zk, 11 + zk);
    const EvalPoolView& view = inst.claims.pool;
    EXPECT_TRUE(view.narrow);
    size_t lanes = 0;
    for (const EvalPolynomial& poly : view.polys) lanes += poly.lane_kind != 2;
    EXPECT_EQ(lanes < view.polys.size(), zk) << "mask units only with zero knowledge";

    Transcript prover = fresh();
    Result<EvalBatchOutput> out =
        prove_eval_batch(inst.pool, inst.claims.claims, inst.stream_ptrs, prover, nullptr, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->rho.size(), inst.pool.block_challenges);
    EXPECT_EQ(out->master_evals.size(), lanes);
    inst.claims.coefficients = coefficients_of(inst, *out);
    Transcript verifier = fresh();
    EXPECT_TRUE(test::replay_eval_batch(verifier, view, *out, inst.claims.claimed_total(out->rmix)));
    EXPECT_EQ(verifier.squeeze_b256("probe"), prover.squeeze_b256("probe"));
    EXPECT_TRUE(test::check_openings(view, *out, inst.cells));
  }
}

TEST(EvalPool, HiddenClaimsAndTheThreadCount) {
  PoolInstance inst = make_instance(mixed_tables(), true, 21);
  uint64_t claims = 0;
  for (const auto& v : inst.claims.values) claims += v.size();
  const uint64_t rounds = inst.claims.pool.rounds;
  uint8_t key[32] = {4, 5, 6};
  auto run = [&](bool masked) {
    OneTimePad pad = OneTimePad::expand(std::span<const uint8_t, 32>(key, 32), claims + 2 * rounds);
    PoolInstance& i = inst;
    std::vector<std::vector<B256>> plain = i.claims.values;
    if (masked) {
      uint64_t e = 0;
      for (auto& v : i.claims.values)
        for (B256& x : v) {
          x += pad.entries()[e++];
          EXPECT_TRUE(pad.next().ok());
        }
      i.rebuild_records();
    }
    Transcript t = fresh();
    Result<EvalBatchOutput> out =
        prove_eval_batch(i.pool, i.claims.claims, i.stream_ptrs, t, nullptr, masked ? &pad : nullptr);
    EXPECT_TRUE(out.ok()) << out.error().message();
    if (masked) {
      EXPECT_EQ(pad.cursor(), claims + 2 * rounds);
      i.claims.coefficients = coefficients_of(i, *out);
      Transcript verifier = fresh();
      EXPECT_TRUE(test::replay_eval_batch(verifier, i.claims.pool, *out, i.claims.claimed_total(out->rmix)));
      i.claims.values = plain;
      i.rebuild_records();
    }
    EvalBatchOutput o = std::move(out).value();
    return std::make_tuple(o.final_value, o.unmasked_total, o.round_polys, o.challenges, o.master_evals,
                           o.opening_tables);
  };
  const auto masked = test::on_threads(1, [&] { return run(true); });
  EXPECT_EQ(test::on_threads(8, [&] { return run(true); }), masked);
  const auto plain = test::on_threads(1, [&] { return run(false); });
  EXPECT_EQ(test::on_threads(8, [&] { return run(false); }), plain);
  EXPECT_NE(std::get<1>(masked), B256::zero());
  EXPECT_EQ(std::get<1>(plain), B256::zero());
}

TEST(EvalPool, AllB128DrawsNoMixing) {
  PoolInstance inst = make_instance({{4, 3, ColumnType::B128, {1}, 0}, {3, 1, ColumnType::B128, {}, 1}}, false, 31);
  EXPECT_FALSE(inst.claims.pool.narrow);
  Transcript prover = fresh();
  Result<EvalBatchOutput> out =
      prove_eval_batch(inst.pool, inst.claims.claims, inst.stream_ptrs, prover, nullptr, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->rmix.empty());
  inst.claims.coefficients = coefficients_of(inst, *out);
  Transcript verifier = fresh();
  EXPECT_TRUE(test::replay_eval_batch(verifier, inst.claims.pool, *out, inst.claims.claimed_total(out->rmix)));
  EXPECT_TRUE(test::check_openings(inst.claims.pool, *out, inst.cells));
}

// The counts the batch checks come from the pool's plans: P + Q values a
// table, its row variables, one stream a unit.
TEST(EvalPool, ClaimRecordsAgainstThePool) {
  PoolInstance inst = make_instance(mixed_tables(), false, 41);
  auto expect_error = [&](std::span<const EvalClaimRecord> records, std::span<const MaskStream* const> streams,
                          const ProverError& want) {
    Transcript t = fresh();
    Result<EvalBatchOutput> out = prove_eval_batch(inst.pool, records, streams, t, nullptr, nullptr);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), want) << out.error().message();
  };
  std::vector<EvalClaimRecord> records = inst.claims.claims;
  records.pop_back();
  expect_error(records, inst.stream_ptrs, ProverError::invariant("ev01"));
  records = inst.claims.claims;
  records[1].values = records[1].values.subspan(1);
  expect_error(records, inst.stream_ptrs, ProverError::protocol("evaluator", "ev05"));
  records = inst.claims.claims;
  records[0].point = records[0].point.subspan(1);
  expect_error(records, inst.stream_ptrs, ProverError::protocol("evaluator", "ev06"));
  std::vector<const MaskStream*> streams = inst.stream_ptrs;
  streams.pop_back();
  expect_error(inst.claims.claims, streams, ProverError::invariant("ev07"));
}

}  // namespace
}  // namespace morvat
