/*
 * Computes the weights that table rows get at a point whose first coordinate replaces k variables,
 * and sums values against them. The Lagrange weights come from one product and one batch
 * inversion, and `finish_skipped_sumcheck` joins them with the remaining challenges in a
 * `SkipWeights`. From that record come single row weights, low and high tables, and the
 * `ClaimWeights` that `skip_block_sums` reads through prefix sums or memoised phase sums. The
 * field has characteristic 2, so addition also serves as subtraction throughout.
 */
#include "skip/skip_weights.h"

#include <algorithm>

#include "field/b256_vector_ops.h"
#include "field/inverse.h"
#include "platform/internal_fault.h"
#include "skip/eq_tables.h"

namespace morvat {
namespace {

// The indicator of the first zero difference, or none.
std::optional<std::vector<B256>> unit_at_first_zero(std::span<const B256> diffs) {
  // A zero difference means z is itself a domain point. It has no inverse, and the weights there
  // are 1 at that point and 0 elsewhere.
  for (size_t i = 0; i < diffs.size(); ++i) {
    if (diffs[i].is_zero()) {
      std::vector<B256> unit(diffs.size());
      unit[i] = B256::one();
      return unit;
    }
  }
  return std::nullopt;
}

// This is p q + (1 + p)(1 + q): in characteristic 2 the two p q terms cancel, which saves the
// multiplication.
B256 eq_factor(const B256& p, const B256& q) { return B256::one() + p + q; }

}  // namespace

uint64_t SkipWeights::k() const {
  if (block_weights.empty()) internal_fault("SkipWeights without block weights");
  // The trailing zero count equals log2 only for a power of two, which `finish_skipped_sumcheck`
  // enforces: 8 weights give 3. It is undefined for 0, hence the check above.
  return static_cast<uint64_t>(__builtin_ctzll(block_weights.size()));
}

B256 SkipWeights::row_weight(uint64_t t) const {
  const uint64_t k = this->k();
  // The low k bits of t pick the block weight and the higher bits pick the challenges. With k = 2,
  // two challenges and t = 6, the weight is block_weights[2] x rest[0] x (rest[1] + 1).
  B256 w = block_weights[t & (block_weights.size() - 1)];
  const uint64_t h = k >= 64 ? 0 : t >> k;
  for (size_t j = 0; j < rest.size(); ++j) {
    const bool bit = j < 64 && ((h >> j) & 1) != 0;
    w *= bit ? rest[j] : rest[j] + B256::one();
  }
  return w;
}

std::vector<B256> skip_block_weights(const SkipDomain& domain, const B256& z) {
  const uint64_t block = domain.block_size();
  if (domain.points.size() < block) internal_fault("skip_block_weights: a domain shorter than its block");
  std::vector<B256> diffs(block);
  B256 v = B256::one();
  for (uint64_t s = 0; s < block; ++s) {
    diffs[s] = z + domain.points[s];
    v *= diffs[s];
  }
  if (auto unit = unit_at_first_zero(diffs)) return std::move(*unit);
  b256_inverse_batch(diffs);
  // Weight s is the product of all differences divided by its own, times a constant. One constant
  // serves every s because the differences between a subspace point and the others run through the
  // same nonzero elements.
  const B256 scale = v * domain.inv_subspace_product;
  for (B256& w : diffs) w *= scale;
  return diffs;
}

std::vector<B256> skip_lagrange_weights(const SkipDomain& domain, const B256& z) {
  const uint64_t block = domain.block_size();
  const size_t count = domain.points.size();
  // The last loop indexes the denominators with i / block, so there must be one for each of the d
  // cosets.
  if (count != domain.plan.d * block || domain.inv_denominators.size() != domain.plan.d)
    internal_fault("skip_lagrange_weights: domain tables disagree with the plan");
  std::vector<B256> diffs(count);
  B256 v = B256::one();
  for (size_t i = 0; i < count; ++i) {
    diffs[i] = z + domain.points[i];
    v *= diffs[i];
  }
  if (auto unit = unit_at_first_zero(diffs)) return std::move(*unit);
  b256_inverse_batch(diffs);
  // Points of one coset share a denominator: with blocks of 8, point 17 uses entry 2.
  for (size_t i = 0; i < count; ++i) diffs[i] *= v * domain.inv_denominators[i / block];
  return diffs;
}

Result<B256> eval_skip_values(const SkipDomain& domain, std::span<const B256> values, const B256& z) {
  if (values.size() != domain.points.size())
    return ProverError::protocol("skip", "skip values do not cover the domain");
  const std::vector<B256> weights = skip_lagrange_weights(domain, z);
  B256 sum;
  for (size_t i = 0; i < values.size(); ++i) sum += weights[i] * values[i];
  return sum;
}

Result<SkipWeights> finish_skipped_sumcheck(const SkipPlan& plan, std::span<const B256> point) {
  // Nothing was skipped, so the whole point, even an empty one, becomes ordinary challenges.
  if (plan.k == 0) return SkipWeights{B256::one(), {B256::one()}, std::vector<B256>(point.begin(), point.end())};
  if (point.empty()) return ProverError::protocol("skip", "skipped sumcheck ended without its skip challenge");
  Result<SkipDomain> domain = SkipDomain::create(plan);
  if (!domain.ok()) return domain.error();
  SkipWeights out;
  out.block_weights = skip_block_weights(domain.value(), point[0]);
  const size_t count = out.block_weights.size();
  // `k` and the index mask in `row_weight` both rely on a power of two.
  if (count == 0 || (count & (count - 1)) != 0)
    return ProverError::protocol("skip", "skip point weights do not cover a block");
  for (const B256& w : out.block_weights) out.weight_sum += w;
  out.rest.assign(point.begin() + 1, point.end());
  return out;
}

Result<std::pair<std::vector<B256>, std::vector<B256>>> split_skip_weights(const SkipWeights& weights, uint64_t a) {
  const uint64_t k = weights.k();
  const uint64_t e = weights.rest.size();
  // These bounds keep both cuts of the challenge list in range. With k = 3, five challenges and a
  // = 5, the low table has 4 x 8 = 32 entries and the high table 8.
  if (a < k || a > k + e) return ProverError::protocol("skip", "weight split falls inside the skip block");
  const std::span<const B256> rest(weights.rest);
  const std::vector<B256> low_eq = eq_table_expand_serial(rest.first(a - k), a - k);
  std::vector<B256> low;
  low.reserve(low_eq.size() * weights.block_weights.size());
  // Entry i is low_eq[i div 2^k] x block_weights[i mod 2^k], the order in which `skip_row_weight`
  // looks rows up.
  for (const B256& f : low_eq)
    for (const B256& w : weights.block_weights) low.push_back(f * w);
  std::vector<B256> high = eq_table_expand_serial(rest.subspan(a - k), k + e - a);
  return std::make_pair(std::move(low), std::move(high));
}

Result<B256> skip_eq_weights(const SkipWeights& weights, std::span<const B256> p) {
  const uint64_t k = weights.k();
  const uint64_t e = weights.rest.size();
  if (p.size() != k + e) return ProverError::protocol("skip", "eq point and skip point differ in variables");
  const std::vector<B256> eq_low = eq_table_expand_serial(p.first(k), k);
  B256 s;
  // The first k coordinates of p have no single matching challenge, so their eq table is summed
  // against the block weights. Each later coordinate contributes one plain eq factor.
  for (size_t i = 0; i < eq_low.size(); ++i) s += eq_low[i] * weights.block_weights[i];
  for (uint64_t j = 0; j < e; ++j) s *= eq_factor(p[k + j], weights.rest[j]);
  return s;
}

ClaimWeights ClaimWeights::skip_form(SkipWeights point) {
  ClaimWeights out;
  out.form = Form::Skip;
  out.point = std::move(point);
  return out;
}

Result<ClaimWeights> ClaimWeights::split_form(SkipWeights point, uint64_t a) {
  auto split = split_skip_weights(point, a);
  if (!split.ok()) return split.error();
  ClaimWeights out;
  out.form = Form::Split;
  // The tables own their values, so the point can be moved only now that the split has read it.
  out.point = std::move(point);
  out.low = std::move(split.value().first);
  out.high = std::move(split.value().second);
  out.split = a;
  auto prefix = [](const std::vector<B256>& v) {
    std::vector<B256> p(v.size() + 1);
    // Weights {x, y, z} give {0, x, x + y, x + y + z}, so entry i leaves out weight i.
    for (size_t i = 0; i < v.size(); ++i) p[i + 1] = p[i] + v[i];
    return p;
  };
  out.low_prefix = prefix(out.low);
  out.high_prefix = prefix(out.high);
  return out;
}

B256 ClaimWeights::prefix_sum(uint64_t a) const {
  if (form != Form::Split) internal_fault("ClaimWeights::prefix_sum of a record in skip form");
  const uint64_t l = low.size();
  const uint64_t h_count = high.size();
  if (l == 0 || (l & (l - 1)) != 0 || low_prefix.size() < l + 1 || high_prefix.size() < h_count + 1)
    internal_fault("ClaimWeights: prefix tables shorter than the weight tables");
  const uint64_t h = a / l;
  const uint64_t j = a % l;
  // From the table's end on, the result stays at the full sum. The high part drops out because an
  // eq table sums to 1.
  if (h >= h_count) return low_prefix[l];
  // Whole low tables come first, then the partial one. With 4 low weights and a = 10 this is the
  // full low sum times high[0] + high[1], plus high[2] times low[0] + low[1].
  return low_prefix[l] * high_prefix[h] + high[h] * low_prefix[j];
}

B256 skip_row_weight(const ClaimWeights& weights, uint64_t t) {
  if (weights.form == ClaimWeights::Form::Skip) return weights.point.row_weight(t);
  const uint64_t l = weights.low.size();
  const uint64_t h = weights.high.size();
  if (l == 0 || h == 0) internal_fault("skip_row_weight: a split record without weights");
  return weights.low[t % l] * weights.high[(t / l) % h];
}

B256 skip_block_sums(ClaimWeights& weights, uint64_t a, uint64_t b, uint64_t c, std::span<const B256> values) {
  if (values.size() != a) internal_fault("skip_block_sums: the value count differs from the period");
  if (a == 0) return B256::zero();
  // Both steps cap at UINT64_MAX so that an oversized segment does not wrap to a small end row.
  const uint64_t ab = b > UINT64_MAX / a ? UINT64_MAX : a * b;
  const uint64_t l = c > UINT64_MAX - ab ? UINT64_MAX : c + ab;
  // With period 1 all rows share one value, and adding the two prefix sums cancels the rows before
  // c. No memo entry is needed.
  if (weights.form == ClaimWeights::Form::Split && a == 1)
    return b256_mul_basis_changed(values[0], weights.prefix_sum(l) + weights.prefix_sum(c));
  auto phase = [&](uint64_t row) -> const std::vector<B256>& {
    auto it = weights.phase_sums.find({a, row});
    if (it == weights.phase_sums.end())
      it = weights.phase_sums.emplace(std::make_pair(a, row), eq_weights_window(weights.point, row, a, std::nullopt))
               .first;
    return it->second;
  };
  const std::vector<B256>& s_l = phase(l);
  // This call may insert into the memo while `s_l` is still in use; references into a std::map
  // stay valid across insertions.
  const std::vector<B256>& s_c = phase(c);
  const uint64_t shift = c % a;
  B256 sum;
  // Adding the two sums leaves rows c up to the end row. Phase i belongs to value (i - c) mod a,
  // and the extra a avoids unsigned underflow: with a = 4 and c = 6, phase 2 takes values[0] and
  // phase 1 takes values[3].
  for (uint64_t i = 0; i < std::min(s_l.size(), s_c.size()); ++i)
    sum += b256_mul_basis_changed(values[(i + a - shift) % a], s_l[i] + s_c[i]);
  return sum;
}

}  // namespace morvat
