/*
 * Turns a finished run of sumcheck rounds into weighted wire terms for the last claim. Each
 * challenge first becomes a record of the wires sent in that round and the Lagrange weights at the
 * challenge, with a skipped round as one longer record in front. chain_terms then multiplies
 * weights from the last record back to the first, so the records must come in round order.
 */
#include "commit/claim_chain.h"

#include "platform/internal_fault.h"
#include "skip/skip_domain.h"
#include "skip/skip_weights.h"
#include "sumcheck/round_interpolation.h"

namespace morvat {

std::vector<RoundRecord> round_records(std::span<const B256> challenges, uint64_t d, uint32_t first) {
  std::vector<RoundRecord> out;
  out.reserve(challenges.size());
  for (size_t i = 0; i < challenges.size(); ++i) {
    RoundRecord rec;
    for (uint64_t m = 0; m < d; ++m) rec.wires.push_back(static_cast<uint32_t>(first + i * d + m));
    // The Lagrange polynomial of point j: the round polynomial of the unit vector.
    std::vector<B256> unit(d + 1);
    for (uint64_t j = 0; j <= d; ++j) {
      std::fill(unit.begin(), unit.end(), B256{});
      unit[j] = B256::one();  // the tower form of 1 is 1
      rec.weights.push_back(eval_round_poly(unit, challenges[i]));
    }
    rec.implied = 1;
    out.push_back(std::move(rec));
  }
  return out;
}

Result<std::vector<RoundRecord>> skip_round_records(const SkipPlan& plan, std::span<const B256> challenges,
                                                    uint64_t d, uint32_t first) {
  if (!plan.skips()) return round_records(challenges, d, first);
  if (challenges.empty()) return ProverError::protocol("outer", "skipped zerocheck ended without its skip challenge");
  Result<SkipDomain> domain = SkipDomain::create(plan);
  if (!domain) return std::move(domain).error();
  const uint64_t block = uint64_t{1} << plan.k;
  // With plan.d = 2 and k = 3 the block is 8, so 2 * 8 - 1 = 15 values are sent, 7 of them
  // implied. The test for zero keeps the subtraction from wrapping.
  const uint64_t sent = plan.d * block == 0 ? 0 : plan.d * block - 1;
  RoundRecord skip;
  for (uint64_t m = 0; m < sent; ++m) skip.wires.push_back(static_cast<uint32_t>(first + m));
  skip.weights = skip_lagrange_weights(*domain, challenges[0]);
  skip.implied = block - 1;
  std::vector<RoundRecord> out = {std::move(skip)};
  std::vector<RoundRecord> rest = round_records(challenges.subspan(1), d, static_cast<uint32_t>(first + sent));
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

std::vector<WireTerm> chain_terms(std::span<const WireTerm> initial, std::span<const RoundRecord> records) {
  const size_t g = records.size();
  // suffix[i] is the product of weight 0 over rounds i to the last; suffix[g] = 1 leaves the
  // initial terms unscaled when there are no records.
  std::vector<B256> suffix(g + 1);
  suffix[g] = B256::one();
  for (size_t i = g; i-- > 0;) {
    if (records[i].weights.empty()) internal_fault("chain_terms: a round without weights");
    suffix[i] = suffix[i + 1] * records[i].weights[0];
  }
  std::vector<WireTerm> out;
  for (const WireTerm& t : initial) out.push_back({t.kind, t.slot, t.index, t.coefficient * suffix[0]});
  for (size_t i = 0; i < g; ++i) {
    const RoundRecord& rec = records[i];
    for (size_t m = 0; m < rec.wires.size(); ++m) {
      check_index(m + 1, rec.weights.size());
      B256 w = rec.weights[m + 1];
      // The value at point 0 is the running claim plus the implied sent values, so each of those
      // also picks up weight 0. With three sent values and implied = 1 the coefficients are L1 +
      // L0, L2 and L3, before the factor for later rounds.
      if (m < rec.implied) w += rec.weights[0];
      out.push_back({0, 0, rec.wires[m], w * suffix[i + 1]});
    }
  }
  return out;
}

}  // namespace morvat
