/*
 * Produces one round's polynomial as its values at the interpolation points. A plan is fixed
 * first, then the sums over all pairs are gathered, by chunks on the pool or in one go on the
 * caller. A zerocheck then completes its eq sums, extends eq and plain sums to the remaining
 * points and joins them, while a plain sumcheck uses its sums directly. The values leave in tower
 * form, as eval_round_poly expects them.
 */
#include <algorithm>
#include <optional>

#include "field/inverse.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"
#include "sumcheck/round_evaluator.h"
#include "sumcheck/sumcheck_state.h"

namespace morvat {

namespace {

// Avoids the a + b - 1 form, which could overflow; b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
uint64_t round_up_even(uint64_t v) { return v + (v & 1); }

}  // namespace

std::vector<B256> SumcheckState::round_poly(const B256& claim) const {
  RoundPlan plan = plan_round(*this);
  // Has to precede the evaluation: it sets where the evaluators copy group rows and marks those
  // rows incomplete until every pair has been read.
  keep_group_rows(plan);
  const uint64_t pairs = plan.pairs;
  const bool zerocheck = eq_source_.has_value();

  // Chunks of at least 8192 / (sources + terms) pairs, at most 4 per thread;
  // even, so that two-pair steps never straddle two chunks.
  const uint64_t per = std::max<uint64_t>(1, sources_.size() + terms_.size());
  // With 3 sources and terms together, 8192 / 3 rounds up to 2731 and then to the even 2732.
  const uint64_t c = round_up_even(ceil_div(8192, per));
  std::vector<B256> sums(plan.result_len, B256::zero());
  if (threads_ >= 2 && pairs >= 2 * c) {
    // For 65536 pairs on 8 threads this gives 65536 / 32 = 2048 pairs; the larger of this and c
    // wins, so small tables get fewer chunks rather than tiny ones.
    const uint64_t e = round_up_even(ceil_div(pairs, std::min(pairs, 4 * threads_)));
    const uint64_t chunk = std::max(c, e);
    const uint64_t chunks = ceil_div(pairs, chunk);
    std::vector<std::unique_ptr<WorkSlot>> fresh;
    std::span<std::unique_ptr<WorkSlot>> slots;
    if (round_slots_ && round_slots_->slots.size() >= threads_) {
      slots = round_slots_->slots;
    } else {
      for (uint64_t t = 0; t < threads_; ++t) fresh.push_back(std::make_unique<WorkSlot>());
      slots = fresh;
    }
    const auto parts = par::collect(chunks, [&](size_t i) { return round_poly_chunk(*this, plan, chunk, slots, i); });
    for (const auto& part : parts) {
      if (part.size() > sums.size()) [[unlikely]]
        check_index(part.size() - 1, sums.size());
      for (size_t j = 0; j < part.size(); ++j) sums[j] += part[j];
    }
  } else {
    const bool kept = round_slots_ && !round_slots_->slots.empty();
    // An empty guard, from a missing or busy slot, sends the evaluation to the local scratch
    // instead of waiting.
    const std::optional<WorkSlot::Guard> guard = kept ? round_slots_->slots[0]->try_lock() : std::nullopt;
    if (guard && guard->poisoned()) [[unlikely]]
      internal_fault("sc01");
    RoundScratch own;
    sums = evaluate_pair_range(*this, plan, 0, pairs, guard ? **guard : own);
  }

  // Every pair is in: the bind may fold the kept rows.
  if (!plan.kept.empty()) kept_->complete = true;

  std::vector<B256> values;
  if (zerocheck) {
    const uint64_t m = point_count_, big_k = eq_point_count_;
    if (sums.size() < m) [[unlikely]]
      internal_fault("mid > len");
    std::span<B256> eq_sums(sums.data(), m);
    std::span<const B256> plain_sums(sums.data() + m, sums.size() - m);
    const auto& eq = *sources_[*eq_source_].get_if<ColumnSource::Eq>();
    const B256 p0 = eq.point[0];
    const unsigned f = plan.first_eq_point;
    // The kernels' output is the front of eq_sums, so they must run before E_0 is derived and
    // before the sums are extrapolated. Their points start at index f, although the output span
    // starts at 0.
    if (plan.mode == KernelMode::Packed) {
      if (f > big_k || big_k > points_.size() || big_k > m) [[unlikely]]
        check_index(std::max<uint64_t>(f, big_k), std::min<uint64_t>(points_.size(), m) + 1);
      PackedRoundArgs args;
      args.bound = round_;
      args.sources = sources_.data();
      args.source_count = sources_.size();
      args.eq_scale = eq.scale;
      args.eq_point = eq.point;
      args.pending_eq = pending_eq_;
      args.pair_count = pairs;
      args.points = std::span<const B256>(points_).subspan(f, big_k - f);
      args.threads = threads_;
      args.output = eq_sums.first(big_k);
      for (const auto& k : kernels_) k->evaluate_packed(args);
    }
    if (f == 1) {
      // E_0 follows from the claim: R(0) + R(1) = claim with eq(p0, 0) = 1 + p0
      // and eq(p0, 1) = p0; 1 + p0 is not zero since p0 = 1 gives f = 0.
      if (m < 2) [[unlikely]]
        check_index(1, m);
      const B256 inv = *b256_inverse(B256::one() + p0);
      // Solves (1 + p0) E_0 + P_0 + p0 E_1 + P_1 = claim for E_0, P being the plain sums.
      eq_sums[0] = (claim + plain_sums[0] + plain_sums[1] + p0 * eq_sums[1]) * inv;
    }
    const size_t n = points_.size();
    values.resize(n);
    for (size_t j = 0; j < n; ++j) {
      B256 ej = B256::zero(), pj = B256::zero();
      // Eq and plain sums have their own point counts because their degrees differ. With big_k = 2
      // and four points, j = 2 and j = 3 use extrapolation rows 0 and 1.
      if (j < big_k) {
        ej = eq_sums[j];
      } else {
        check_index(j - big_k, eq_extrapolation_.size());
        const auto& row = eq_extrapolation_[j - big_k];
        for (size_t i = 0; i < std::min<size_t>(big_k, row.size()); ++i) ej += row[i] * eq_sums[i];
      }
      if (j < m) {
        pj = plain_sums[j];
      } else {
        check_index(j - m, extrapolation_.size());
        const auto& row = extrapolation_[j - m];
        for (size_t i = 0; i < std::min<size_t>(m, row.size()); ++i) pj += row[i] * plain_sums[i];
      }
      // The first factor eq(p0, x) = (1 + p0)(1 + x) + p0 x reduces to 1 + p0 + x, because the two
      // p0 x products cancel. It was left out of the sums and is multiplied in here.
      values[j] = (B256::one() + p0 + points_[j]) * ej + pj;
    }
  } else {
    values = std::move(sums);
  }
  // After round 0 the value at 0 is replaced using R(0) + R(1) = claim, whatever the sums held
  // there. This comes before the conversion below because claim is in polynomial form.
  if (round_ != 0) {
    if (values.size() < 2) [[unlikely]]
      check_index(1, values.size());
    values[0] = claim + values[1];
  }
  for (B256& v : values) v = poly_to_tower(v);
  return values;
}

}  // namespace morvat
