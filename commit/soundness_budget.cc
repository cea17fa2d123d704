/*
 * Counts, phase by phase, the bad events a challenge could hit, and turns the counts into bits of
 * security. One pass over the tables gathers the bus, skip, zerocheck and sumcheck counts, the
 * pool supplies the evaluation counts, and each is scaled by the list factor before it is checked
 * and recorded. Arithmetic saturates, so an oversized count stays huge instead of wrapping to a
 * small one that would pass.
 */
#include "commit/soundness_budget.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "commit/fold_params.h"
#include "commit/row_commit.h"
#include "program/bus_key_slots.h"

namespace morvat {
namespace {

using u128 = unsigned __int128;
constexpr u128 kMax = ~static_cast<u128>(0);

u128 sat_add(u128 a, u128 b) { return a > kMax - b ? kMax : a + b; }
u128 sat_mul(u128 a, u128 b) { return a != 0 && b > kMax / a ? kMax : a * b; }
// A shift by 128 or more is undefined on a 128-bit integer, hence the cut-off.
u128 pow2_sat(uint64_t k) { return k >= 128 ? kMax : static_cast<u128>(1) << k; }

}  // namespace

uint64_t johnson_list_factor(const FoldPool& pool) {
  if (!pool.params.johnson) return 1;
  const u128 need = static_cast<u128>(16641) << pool.params.log_inv_rate;
  // At log_inv_rate 1 the bound is 33282 and the loop stops at 92 (4 * 91^2 = 33124 is too small);
  // at 2 it is 66564, met exactly by 129.
  uint64_t l = 1;
  while (4 * static_cast<u128>(l) * l < need) ++l;
  return l;
}

bool has_non_b128_column(const FoldPool& pool) {
  for (const TableFold& t : pool.tables)
    for (ColumnType c : t.plan.column_types)
      if (c != ColumnType::B128) return true;
  return false;
}

Result<SoundnessBudget> security_estimate(const ProofConfig& config, const FoldPool& pool,
                                          std::span<const SoundnessTable> tables) {
  for (const SoundnessTable& t : tables)
    if (t.shape == nullptr) return ProverError::invariant("lp23");
  const u128 l = johnson_list_factor(pool);

  u128 bus = 0;
  std::map<std::string, uint64_t> lookup_vars;
  u128 skip = 0, zerocheck = 0, sumcheck = 0;
  for (const SoundnessTable& t : tables) {
    const TableProofShape& s = *t.shape;
    for (const PermutationCheck& e : t.endpoints) {
      bus = sat_add(bus, sat_mul(std::max<uint64_t>(2, bus_key_slot_count(e.spec)), pow2_sat(s.num_vars)));
      // Lookup endpoints that share a bus id count once, with the largest num_vars: sizes 10 and
      // 12 on one bus add 12 after the loop.
      if (e.spec.kind == BusKind::Lookup) {
        uint64_t& n = lookup_vars[e.bus_id];
        n = std::max(n, s.num_vars);
      }
    }
    const SkipPlan plan = choose_skip(s);
    // Bus counts add up over the tables, while skip, zerocheck and sumcheck keep the worst table.
    // A skip count still 0 afterwards means that no table skips.
    if (plan.skips()) skip = std::max(skip, sat_mul(plan.d, pow2_sat(plan.k)));
    u128 zc = sat_add(sat_add(t.ast_roots, t.boundary_constraints), sat_mul(2, s.helper_groups));
    zc = sat_add(sat_add(zc, s.num_vars), config.zero_knowledge ? 1 : 0);
    zerocheck = std::max(zerocheck, zc);
    sumcheck = std::max(sumcheck, static_cast<u128>(s.degree) + (s.narrow_columns ? 1 : 0));
  }
  for (const auto& [id, n] : lookup_vars) bus = sat_add(bus, n);
  bus = sat_mul(l, bus);
  skip = sat_mul(l, skip);
  zerocheck = sat_mul(l, zerocheck);
  sumcheck = sat_mul(l, sumcheck);
  const uint64_t v = pool.top_power();
  // The test on v keeps 2v - 1 from wrapping at 0; v = 20 adds 39 draws.
  const u128 eval_draws = sat_add(sat_add(pool.block_challenges, has_non_b128_column(pool) ? 8 : 0), v > 0 ? 2 * static_cast<u128>(v) - 1 : 0);
  const u128 eval_batch = sat_mul(l, eval_draws);
  const u128 eval_sumcheck = sat_mul(l, 2);

  if (skip != 0)
    if (Status st = check_draw_bits(config, "skip round", 256, skip); !st.ok()) return std::move(st).error();
  const struct {
    const char* label;
    u128 count;
  } phases[] = {{"bus draw", bus},
                {"zerocheck draw", zerocheck},
                {"sumcheck round", sumcheck},
                {"eval batch draw", eval_batch},
                {"eval sumcheck round", eval_sumcheck}};
  for (const auto& p : phases)
    if (Status st = check_draw_bits(config, p.label, 256, p.count); !st.ok()) return std::move(st).error();

  SoundnessBudget b;
  if (skip != 0) b.skip_round = draw_bits(256, skip);
  b.bus_draw = draw_bits(256, bus);
  b.zerocheck_draw = draw_bits(256, zerocheck);
  b.sumcheck_round = draw_bits(256, sumcheck);
  b.eval_batch_draw = draw_bits(256, eval_batch);
  b.eval_sumcheck_round = draw_bits(256, eval_sumcheck);
  if (config.zero_knowledge) {
    std::vector<TableProofShape> shapes;
    for (const SoundnessTable& t : tables) shapes.push_back(*t.shape);
    // commit_pad derives its code from the same two functions, so the parameters judged here are
    // the ones it will use, given equal inputs.
    const auto [scalars, wires] = outer_statement_size(shapes, pool.params.max_vars);
    Result<OuterCodeParams> outer = outer_code_params(config, scalars, wires);
    if (!outer) return std::move(outer).error();
    // The outer figure is the weaker of the query bound and the domain bound.
    b.outer = std::min(outer_query_bits(256, *outer), outer_domain_bits(256, *outer));
  }
  return b;
}

}  // namespace morvat
