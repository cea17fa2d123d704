/*
 * Runs the evaluation batch from checked claims to opening tables, as one pass over a single
 * transcript. The counts and shapes are checked first, then the challenges are drawn; the
 * coefficients that the caller's source derives from them weigh the claims and build the lanes.
 * The sumcheck works on those lanes in place, and their end values become the master evaluations.
 * With a pad, the sumcheck also gets a starting sum computed directly from the claimed values. Any
 * failing step returns its error at once, with the transcript left where it stood.
 */
#include "table/internal/eval_batch_core.h"

#include <algorithm>
#include <map>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "table/eval_sumcheck.h"
#include "table/eval_weights.h"
#include "table/lane_switch.h"

namespace morvat::detail {
namespace {

constexpr size_t kMixingChallenges = 8;

// The zero case is split off because __builtin_ctzll is undefined for 0. The 64 it gives makes an
// empty skip block fail the row check of any table with fewer than 64 row variables.
uint64_t trailing_zeros(uint64_t n) { return n == 0 ? 64 : static_cast<uint64_t>(__builtin_ctzll(n)); }

// Steps that touch nothing: the counts, shapes and kind words of the claims
// and the streams against the pool.
Status check_batch(const EvalPoolView& pool, std::span<const EvalClaimRecord> claims,
                   std::span<const MaskStream* const> streams) {
  if (claims.size() != pool.tables.size()) return ProverError::invariant("ev01");
  for (size_t t = 0; t < claims.size(); ++t) {
    const EvalTable& table = pool.tables[t];
    // The values are one per claim slot, followed by the next-row values: 5 slots and 2 next-row
    // claims need 7 values. masked_initial_claim indexes by this layout.
    if (claims[t].values.size() != table.claim_slots.size() + table.next_row_claims)
      return ProverError::protocol("evaluator", "ev05");
    // The skip block covers the lowest row variables and the point the rest: 8 skip weights and 17
    // coordinates fit a table of 20 row variables.
    if (trailing_zeros(claims[t].skip_weights.size()) + claims[t].point.size() != table.row_vars)
      return ProverError::protocol("evaluator", "ev06");
    // A next-row value is claimed for kind 1 and computed only for it.
    for (const EvalClaimSlot& slot : table.claim_slots)
      if (slot.kind > 1) return ProverError::invariant("ev08");
  }
  if (streams.size() != pool.polys.size()) return ProverError::invariant("ev07");
  for (size_t i = 0; i < streams.size(); ++i) {
    const EvalPolynomial& p = pool.polys[i];
    // The null test has to come first, since the other two read through the pointer.
    if (streams[i] == nullptr || p.vars != streams[i]->log_rows() + streams[i]->log_columns() ||
        p.stream_kind != streams[i]->field())
      return ProverError::invariant("ev07");
  }
  return {};
}

uint64_t bit_width(ColumnType t) { return field_bits(t); }

}  // namespace

// Adds up, over the tables and their columns, the column's coefficient times (a1 + next_row a2),
// where a1 joins the column's slices at the row itself and a2 those at the next row. It reads
// claimed values only, no lane or stream.
Result<B256> masked_initial_claim(const EvalPoolView& pool, std::span<const EvalClaimRecord> claims,
                                  std::span<const EvalCoefficients> coefficients, std::span<const B256> mixing) {
  const std::vector<B256> beta = tower_basis_images();
  // Kept across tables, so each narrow type's map is built once from the same mixing challenges.
  std::map<ColumnType, TypeWeightMap> maps;
  B256 x;
  const size_t tables = std::min({coefficients.size(), pool.tables.size(), claims.size()});
  for (size_t t = 0; t < tables; ++t) {
    const EvalTable& table = pool.tables[t];
    const std::span<const B256> v = claims[t].values;
    const uint64_t p = table.claim_slots.size();
    for (const EvalColumn& col : table.columns) {
      // B128 values are used as they are and need no map; every other type must be entered here,
      // before the column loop looks it up with at().
      if (col.type == ColumnType::B128 || maps.count(col.type)) continue;
      Result<TypeWeightMap> m = TypeWeightMap::build(col.type, mixing);
      if (!m.ok()) return std::move(m).error();
      maps.emplace(col.type, std::move(m).value());
    }
    B256 total;
    const size_t columns = std::min(coefficients[t].columns.size(), table.columns.size());
    for (size_t f = 0; f < columns; ++f) {
      const EvalColumn& col = table.columns[f];
      const TypeWeightMap* map = col.type == ColumnType::B128 ? nullptr : &maps.at(col.type);
      auto lin = [&](const B256& y) { return map != nullptr ? map->apply(y) : y; };
      const uint64_t w = bit_width(col.type);
      B256 a1, a2;
      for (size_t j = 0; j < col.positions.size(); ++j) {
        // Slice j starts at bit j w of the joined value: slice 2 of a B32 column takes beta[64].
        const uint64_t at = j * w;
        check_index(at, beta.size());
        const uint64_t pos = col.positions[j];
        check_index(pos, v.size());
        a1 += beta[at] * lin(v[pos]);
        check_index(pos, table.claim_slots.size());
        const EvalClaimSlot& slot = table.claim_slots[pos];
        if (slot.kind == 0) continue;
        // Next-row values follow the p slot values and are packed by index, not by position: with
        // p = 5, a slot of index 1 reads v[6].
        check_index(p + slot.index, v.size());
        a2 += beta[at] * lin(v[p + slot.index]);
      }
      total += coefficients[t].columns[f] * (a1 + coefficients[t].next_row * a2);
    }
    x += total;
  }
  return x;
}

Result<EvalBatchOutput> run_eval_batch(const EvalPoolView& pool, std::span<const EvalClaimRecord> claims,
                                       std::span<const MaskStream* const> streams, Transcript& transcript,
                                       const std::atomic<uint8_t>* cancel, OneTimePad* pad,
                                       const ClaimCoefficientSource& coefficient_source) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0) return ProverError::cancelled();
  if (Status s = check_batch(pool, claims, streams); !s.ok()) return std::move(s).error();

  EvalBatchOutput out;
  transcript.absorb_bytes("eval_batch_start", {});
  out.eta = transcript.squeeze_b256("eval_eta");
  for (uint64_t i = 0; i < pool.block_challenges; ++i) out.rho.push_back(transcript.squeeze_b256("eval_rho"));
  if (pool.narrow)
    for (size_t i = 0; i < kMixingChallenges; ++i) out.rmix.push_back(transcript.squeeze_b256("eval_rmix"));
  // The source takes rho in polynomial form but eta as drawn, so only rho is converted here;
  // out.rho keeps the drawn form.
  std::vector<B256> rho(out.rho.size());
  for (size_t i = 0; i < rho.size(); ++i) rho[i] = tower_to_poly(out.rho[i]);

  Result<std::vector<EvalCoefficients>> coefficients = coefficient_source(out.eta, rho);
  if (!coefficients.ok()) return std::move(coefficients).error();
  Result<std::vector<EvalLane>> lanes = build_eval_lanes(pool, claims, *coefficients, streams, out.rmix);
  if (!lanes.ok()) return std::move(lanes).error();
  // Stays zero without a pad.
  B256 x;
  if (pad != nullptr) {
    Result<B256> masked = masked_initial_claim(pool, claims, *coefficients, out.rmix);
    if (!masked.ok()) return std::move(masked).error();
    x = *masked;
  }
  Result<EvalSumcheckProof> proof = prove_eval_sumcheck(pool.rounds, *lanes, streams, transcript, cancel, pad, x);
  if (!proof.ok()) return std::move(proof).error();

  for (const EvalLane& lane : *lanes) {
    // final1 is read just below and stands for the lane's evaluation only once the sumcheck has
    // finished the lane.
    if (lane.kind != EvalLane::Finished) return ProverError::invariant("ev13");
    out.master_evals.push_back(poly_to_tower(lane.final1));
  }
  transcript.absorb_elements("eval_masters", out.master_evals);
  for (const EvalLane& lane : *lanes) {
    // Needs the round challenges, so they are moved into the result only after this loop.
    Result<std::vector<B256>> table = lane_opening_table(lane, proof->challenges, pool.second_rounds);
    if (!table.ok()) return std::move(table).error();
    out.opening_tables.push_back(std::move(table).value());
  }
  out.final_value = proof->final_value;
  out.round_polys = std::move(proof->round_polys);
  out.final_value_poly = tower_to_poly(proof->final_value);
  out.unmasked_total = pad != nullptr ? proof->unmasked_total : B256::zero();
  out.challenges = std::move(proof->challenges);
  return out;
}

}  // namespace morvat::detail
