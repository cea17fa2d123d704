/*
 * Computes the skip polynomial by splitting the composition's terms among several evaluators that
 * feed one set of sums. After the shape checks, skip_zerocheck builds the domain, the transform
 * and the eq tables, then gives terms to matching inline kernels first, to lane kernels next and
 * to the row kernel last. The covered ranges carry that decision from step to step, so the order
 * of the steps matters. Row states then run over batches of blocks and finish into partials. Their
 * sums are added, lower-degree slots are extended to the remaining cosets, and the eq factor of
 * the row variables is multiplied in at the end.
 */
#include "skip/skip_zerocheck.h"

#include <algorithm>

#include "field/additive_ntt.h"
#include "field/inverse.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"
#include "skip/eq_tables.h"
#include "skip/skip_domain.h"
#include "skip/skip_row_kernel.h"
#include "sumcheck/column_source.h"
#include "sumcheck/round_interpolation.h"

namespace morvat {
namespace {

using Range = std::pair<uint64_t, uint64_t>;
using Degree = std::optional<uint64_t>;

// Ranges are half-open: with [3, 6) the terms 3, 4 and 5 are inside and 6 is not. An empty list
// contains nothing.
bool in_ranges(std::span<const Range> ranges, uint64_t t) {
  for (const auto& [lo, hi] : ranges)
    if (t >= lo && t < hi) return true;
  return false;
}

bool has_factor(const CompositionTerm& term, uint64_t f) {
  return std::find(term.factors.begin(), term.factors.end(), f) != term.factors.end();
}

// The row an Eq source picks out when it is a row indicator: scale one and a
// point of at most 63 coordinates, each 0 or 1.
std::optional<uint64_t> row_indicator(const PolyVariant& source) {
  const auto* eq = source.get_if<PolyVariant::Eq>();
  if (eq == nullptr || eq->scale != B256::one() || eq->point.size() > 63) return std::nullopt;
  // Coordinate j gives bit j of the row, so the point (1, 0, 1) picks row 1 + 4 = 5. The limit of
  // 63 coordinates keeps the shift defined and the row below 2^63.
  uint64_t row = 0;
  for (size_t j = 0; j < eq->point.size(); ++j) {
    if (eq->point[j] == B256::one()) {
      row |= uint64_t{1} << j;
    } else if (!eq->point[j].is_zero()) {
      return std::nullopt;
    }
  }
  return row;
}

// A term's activity: pinned to the block of its row-indicator factors; two
// indicators in different blocks pin it nowhere.
SkipActivity activity_of(std::span<const PolyVariant> sources, std::span<const uint64_t> factors, uint64_t k) {
  SkipActivity a;
  for (uint64_t f : factors) {
    check_index(f, sources.size());
    const std::optional<uint64_t> row = row_indicator(sources[f]);
    if (!row) continue;
    // Dropping the low k bits leaves the block number: with k = 3, row 21 lies in block 2 and row
    // 5 in block 0.
    const uint64_t block = *row >> k;
    // A row is below 2^63, so UINT64_MAX can equal no real block. The activity stays restricted,
    // and a third indicator cannot bring it back to a real block because it differs from this
    // marker too.
    if (a.restricted && a.block != block) a.block = UINT64_MAX;
    if (!a.restricted) a.block = block;
    a.restricted = true;
  }
  return a;
}

// Source usage while the terms are scanned: unused, used only in one block, or
// used in every block.
struct Usage {
  uint8_t state = 0;
  uint64_t block = 0;
  // The state only moves upwards, from 0 to 1 to 2, and the block is set once, when the state
  // leaves 0. The propagation loop in skip_zerocheck relies on this to come to an end. Two uses
  // pinned to different blocks, say 2 and 5, widen to state 2, since one block number cannot
  // describe both.
  void merge(uint8_t s, uint64_t b) {
    if (s == 0) return;
    if (state == 0) {
      state = s;
      block = b;
    } else if (state == 1 && (s == 2 || b != block)) {
      state = 2;
    }
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// A term without a lower degree maps to the default segment, which is the slot that holds all d -
// 1 further cosets directly.
SkipSegment segment_of(const Degree& degree) {
  return degree ? SkipSegment{SkipSegment::kDegree, *degree} : SkipSegment{};
}

ProverError ss06() { return ProverError::protocol("skip", "ss06"); }

// Builds one column kernel for the lane field L and appends it to out, which owns it. On an error
// out is left as it was and the error goes back unchanged.
template <class L>
Status add_lane_kernel(std::span<const PolyVariant> sources, const SkipPlan& plan,
                       std::span<const SkipSourceClass> classes, std::span<const SkipLaneGroup> groups,
                       std::vector<std::unique_ptr<InlineSkipKernel>>& out) {
  Result<std::unique_ptr<SkipColumnKernel<L>>> kernel = skip_round<L>(sources, plan, classes, groups);
  if (!kernel.ok()) return kernel.error();
  out.push_back(std::move(kernel.value()));
  return {};
}

// Cosets g .. d - 1 of a lower-degree slot from its known cosets 1 .. g - 1.
// On coset j the slot's polynomial P is Z times P / Z, Z the subspace
// polynomial (the constant z_j there); P / Z on coset j is a polynomial of
// degree at most g - 2 in z_j, interpolated from the known cosets in one frame
// shifted by c_1.
Status extend_slot(const AdditiveNtt& ntt, const SkipDomain& domain, uint64_t g, std::span<const B256> slot,
                   std::span<B256> c_out) {
  const uint64_t b = domain.block_size();
  const uint64_t d = domain.plan.d;
  std::vector<B256> shift(d), z(d);
  // z[j] is the product of shift[j] + p over the b points p of coset 0. For j = 0 one factor is
  // points[0] + points[0], which is zero in characteristic two, so z[0] is zero; the inversions
  // below touch z[1] to z[g - 1] and sums of two of them.
  for (uint64_t j = 0; j < d; ++j) {
    shift[j] = domain.points[j * b];
    B256 v = B256::one();
    for (uint64_t i = 0; i < b; ++i) v *= shift[j] + domain.points[i];
    z[j] = v;
  }
  std::vector<std::vector<B256>> h(g - 1);
  // With g = 3 and d = 4 the slot holds cosets 1 and 2 and coset 3 is derived from them. With g =
  // 2 there is one known coset, the Lagrange product below is empty, and lambda stays one.
  for (uint64_t t = 0; t + 1 < g; ++t) {
    const uint64_t u = t + 1;
    const std::optional<B256> inv = b256_inverse(z[u]);
    if (!inv) return ProverError::invariant("ss08");
    h[t].assign(slot.begin() + t * b, slot.begin() + (t + 1) * b);
    for (B256& v : h[t]) v *= *inv;
    // An inverse transform at shift zero reads the values as if they lay on the subspace itself,
    // so the coefficients describe P / Z with its argument moved by shift[u]. Coefficients of
    // different cosets cannot be combined until they share one such frame.
    if (!ntt.inverse_sequential(h[t], B256::zero()).ok()) return ss06();
    if (t > 0) {
      // Evaluating at shift[u] + shift[1] cancels shift[u] and leaves shift[1]; the second inverse
      // transform then gives coefficients in the frame of coset 1. For t = 0 the two shifts are
      // equal, so the step is skipped.
      if (!ntt.forward_sequential(h[t], shift[u] + shift[1]).ok()) return ss06();
      if (!ntt.inverse_sequential(h[t], B256::zero()).ok()) return ss06();
    }
    // The known cosets are added rather than stored, because several degree slots accumulate into
    // the same c_out.
    for (uint64_t i = 0; i < b; ++i) c_out[t * b + i] += slot[t * b + i];
  }
  std::vector<B256> acc(b);
  for (uint64_t j = g; j < d; ++j) {
    std::fill(acc.begin(), acc.end(), B256::zero());
    for (uint64_t t = 0; t + 1 < g; ++t) {
      // Lagrange weight of coset t + 1 at z[j]. For g = 3 and j = 3 the weights are (z3 + z2) /
      // (z1 + z2) and (z3 + z1) / (z2 + z1); addition stands for subtraction here.
      B256 lambda = B256::one();
      for (uint64_t l = 1; l < g; ++l) {
        if (l == t + 1) continue;
        const std::optional<B256> inv = b256_inverse(z[t + 1] + z[l]);
        if (!inv) return ProverError::invariant("ss08");
        lambda *= (z[j] + z[l]) * *inv;
      }
      for (uint64_t i = 0; i < b; ++i) acc[i] += lambda * h[t][i];
    }
    // The frame of acc is already moved by shift[1], so shift[j] + shift[1] lands on coset j.
    // Multiplying by z[j] then restores the factor Z that was divided out, and coset j goes to
    // index j - 1 because c_out has no coset 0.
    if (!ntt.forward_sequential(acc, shift[j] + shift[1]).ok()) return ss06();
    for (uint64_t i = 0; i < b; ++i) c_out[(j - 1) * b + i] += z[j] * acc[i];
  }
  return {};
}

}  // namespace

std::optional<uint64_t> skip_coefficient_width(const B256& c) {
  // Most coefficients of a wide table are one (sums of bits).
  if (c == B256::one() || c.is_zero()) return 8;
  const std::array<uint8_t, 32> t = poly_to_tower(c).bytes();
  // top becomes the count of bytes up to the highest non-zero one. If byte 4 is the highest, top
  // is 5 and the width is 64, the next lane that holds five bytes.
  size_t top = 32;
  while (top > 0 && t[top - 1] == 0) --top;
  if (top <= 1) return 8;
  if (top <= 2) return 16;
  if (top <= 4) return 32;
  if (top <= 8) return 64;
  if (top <= 16) return 128;
  return std::nullopt;
}

SkipSourceClass classify_skip_source(std::span<const PolyVariant> sources, uint64_t i,
                                     std::span<const SkipSourceClass> earlier) {
  using P = PolyVariant;
  using C = SkipSourceClass;
  check_index(i, sources.size());
  const PolyVariant& s = sources[i];
  switch (s.kind()) {
    case P::Kind::ExtSlice:
    case P::Kind::ExtSliceNext:
      return {};
    case P::Kind::Eq: {
      const std::optional<uint64_t> row = row_indicator(s);
      if (!row) return {};
      // The payload is the row where the indicator is one. Its values are zeros and ones, hence
      // width 1.
      return {C::kRowIndicator, *row, 1};
    }
    case P::Kind::LastRowAffine: {
      const auto& l = std::get<P::LastRowAffine>(s.payload());
      // With v equal to one the source reads zero on its last row and one elsewhere, as the value
      // v + 1 in ColumnSource shows. The payload is that last row, for example 7 for three
      // variables; 64 variables or more would make the shift undefined.
      if (l.v != B256::one() || l.num_vars >= 64) return {};
      return {C::kLastRow, (uint64_t{1} << l.num_vars) - 1, 1};
    }
    case P::Kind::PackedBit:
    case P::Kind::PackedBitNext:
      return {C::kPackedBit, 0, 1};
    case P::Kind::BitSum:
      return {C::kColumn, 0, 1};
    case P::Kind::Gathered:
      return {C::kColumn, 0, field_bits(std::get<P::Gathered>(s.payload()).data.type)};
    case P::Kind::Strided:
      return {C::kColumn, 0, field_bits(std::get<P::Strided>(s.payload()).data.type)};
    case P::Kind::Rotated:
      return {C::kColumn, 0, field_bits(std::get<P::Rotated>(s.payload()).data.type)};
    case P::Kind::Column:
      return {C::kColumn, 0, field_bits(std::get<P::Column>(s.payload()).column.type)};
    case P::Kind::ColumnNext:
      return {C::kColumn, 0, field_bits(std::get<P::ColumnNext>(s.payload()).column.type)};
    case P::Kind::LinearCombination: {
      const auto& lc = std::get<P::LinearCombination>(s.payload());
      if (lc.indices.size() != lc.coefficients.size()) return {};
      uint64_t width = 1;
      for (size_t j = 0; j < lc.indices.size(); ++j) {
        const uint64_t part = lc.indices[j];
        // A part has to stand before i and already have a class, which is why the caller
        // classifies the sources in list order. One general part makes the whole combination
        // general, since no lane could hold it.
        if (part >= i || part >= earlier.size() || earlier[part].kind == C::kGeneral) return {};
        const std::optional<uint64_t> w = skip_coefficient_width(lc.coefficients[j]);
        if (!w) return {};
        // Sums and products stay inside the widest field involved, so the maximum is enough: parts
        // of width 8 and 32 with a coefficient of width 16 give 32.
        width = std::max({width, earlier[part].width, *w});
      }
      return {C::kCombination, 0, width};
    }
  }
  return {};
}

Result<std::vector<B256>> skip_zerocheck(const SumcheckInput& input, const SkipPlan& plan, uint64_t threads,
                                         std::span<const std::unique_ptr<InlineKernel>> inline_kernels,
                                         const std::atomic<uint8_t>* cancel) {
  const uint64_t n = input.num_vars;
  const uint64_t k = plan.k;
  // n below 64 keeps the shifts below defined, and n >= k gives at least one block. With n = 10
  // and k = 3 there are 128 blocks of 8 rows.
  if (k == 0 || n < k || n >= 64) return ProverError::invariant("ss03");
  const uint64_t b = uint64_t{1} << k;
  const uint64_t blocks = uint64_t{1} << (n - k);
  Result<SkipDomain> domain_r = SkipDomain::create(plan);
  if (!domain_r.ok()) return domain_r.error();
  const SkipDomain& domain = domain_r.value();
  const uint64_t d = plan.d;

  Result<AdditiveNtt, NttError> ntt = AdditiveNtt::create(static_cast<uint32_t>(k));
  if (!ntt.ok()) return ProverError::protocol("skip", "ss04");
  SkipExtensionContext extension{std::move(ntt.value()), {}, b};
  // The first point of a coset is its shift from the subspace. Coset 0 needs no extension and is
  // left out, so shifts[0] belongs to coset 1.
  for (uint64_t j = 1; j < d; ++j) extension.shifts.push_back(domain.points[j * b]);

  const std::span<const PolyVariant> sources(input.sources);
  const std::span<const CompositionTerm> terms(input.terms);
  const std::optional<uint64_t> eq_source = input.eq_source;
  const bool zerocheck = eq_source.has_value();

  SkipEqWeights eq_weights;
  std::vector<B256> eq_ext;
  if (zerocheck) {
    if (*eq_source >= sources.size()) return ProverError::protocol("skip", "ss05");
    const auto* eq = sources[*eq_source].get_if<PolyVariant::Eq>();
    if (eq == nullptr) return ProverError::protocol("skip", "ss05");
    if (eq->point.size() < k) return ProverError::protocol("skip", "ss02");
    // The eq polynomial factors into a part over the first k coordinates and a part over the rest.
    // The scale goes into the row part alone; putting it into both would count it twice.
    eq_weights.rows = eq_table_expand_serial(eq->point, k);
    for (B256& w : eq_weights.rows) w *= eq->scale;
    eq_weights.blocks = eq_table_expand(std::span<const B256>(eq->point).subspan(k));
    std::vector<B256> work_a(b), work_b(b);
    // The row part of eq extended to cosets 1 to d - 1. It is the same for each block, so it can
    // be left out of the slot sums and applied once at the end.
    eq_ext.resize((d - 1) * b);
    if (Status s = skip_extend_blocks(extension, eq_weights.rows, work_a, work_b, eq_ext); !s.ok()) return s.error();
  }

  // Inline skip kernels take over their kernel's roots.
  std::vector<const InlineSkipKernel*> skip_kernels;
  std::vector<Range> covered;
  if (zerocheck) {
    for (const std::unique_ptr<InlineKernel>& kernel : inline_kernels) {
      const InlineSkipKernel* sk = kernel ? kernel->skip_kernel() : nullptr;
      // A kernel that does not match this plan covers nothing, and its terms go on to the lane and
      // row kernels below.
      if (sk == nullptr || !sk->matches(sources, plan)) continue;
      skip_kernels.push_back(sk);
      covered.push_back(kernel->root_range());
    }
  }

  // Term degrees: a constraint whose terms are all eq-factored and outside
  // the inline kernels has the largest factor count of its terms.
  std::vector<Degree> degree(terms.size());
  if (zerocheck) {
    for (const RootGroup& g : input.root_groups) {
      if (g.start > g.end || g.end > terms.size()) continue;
      bool eligible = true;
      uint64_t largest = 1;
      for (uint64_t t = g.start; t < g.end && eligible; ++t) {
        if (in_ranges(covered, t) || !has_factor(terms[t], *eq_source)) eligible = false;
        // The eq factor is not counted. A constraint with terms of two and three other factors
        // gets degree 3 for both terms; when the largest count reaches d nothing is saved and the
        // degree stays unset.
        largest = std::max<uint64_t>(
            largest, std::count_if(terms[t].factors.begin(), terms[t].factors.end(),
                                   [&](uint64_t f) { return f != *eq_source; }));
      }
      if (!eligible || largest >= d) continue;
      for (uint64_t t = g.start; t < g.end; ++t) degree[t] = largest;
    }
  }

  std::vector<SkipSourceClass> classes;
  if (zerocheck && d >= 2) {
    classes.reserve(sources.size());
    // classes is both the output and the list of earlier classes, so source i sees exactly the
    // classes of sources 0 to i - 1. The reserve keeps push_back from moving them.
    for (uint64_t i = 0; i < sources.size(); ++i) classes.push_back(classify_skip_source(sources, i, classes));
  }

  // Lane groups: each constraint's lane-readable terms, divided by its
  // batching scalar so that they fit the narrowest lane field.
  std::vector<SkipLaneGroup> groups;
  if (zerocheck) {
    const SkipTermContext tctx{covered, terms, *eq_source, classes};
    std::vector<bool> grouped(terms.size(), false);
    // One inverse a constraint, thousands on a wide table: on the pool.
    const std::vector<std::optional<B256>> inverses = par::collect(
        input.root_groups.size(),
        [&](size_t i) { return b256_inverse(input.root_groups[i].scalar); }, 16);
    for (size_t gi = 0; gi < input.root_groups.size(); ++gi) {
      const RootGroup& g = input.root_groups[gi];
      if (!(g.start < g.end && g.end <= terms.size())) continue;
      // Terms are marked before any of the skips below, so a term of a valid constraint is not
      // picked up again by the loop over ungrouped terms.
      for (uint64_t t = g.start; t < g.end; ++t) grouped[t] = true;
      const Degree group_degree = degree[g.start];
      // The number of further cosets this constraint has to be evaluated on. Degree 1 gives none:
      // such a polynomial has degree below 2^k, so vanishing on the 2^k rows makes it zero
      // everywhere.
      const uint64_t e = group_degree.value_or(d) - 1;
      if (e == 0) continue;
      const std::optional<B256>& inv = inverses[gi];
      SkipLaneGroup current{g.scalar, 1, {}, group_degree};
      for (uint64_t t = g.start; t < g.end; ++t) {
        auto r = term_without_eq(tctx, t);
        if (!r) continue;
        auto& [factors, fw] = *r;
        if (inv) {
          // The group is scaled by g.scalar, so a term keeps only q, with q times the scalar equal
          // to its coefficient. A coefficient that is the scalar times an 8-bit constant then
          // needs width 8, however wide the scalar is. A q of one is stored as no coefficient.
          const B256 q = terms[t].coefficient * *inv;
          if (const std::optional<uint64_t> wq = skip_coefficient_width(q)) {
            const std::optional<B256> coef = q == B256::one() ? std::nullopt : std::optional<B256>(q);
            current.terms.push_back({coef, t, std::move(factors)});
            current.width = std::max({current.width, fw, *wq});
            continue;
          }
        }
        // Reached when the scalar has no inverse or q needs more than 128 bits. The term becomes a
        // group of its own whose scale is the full coefficient, so the lanes have to hold just its
        // factors.
        groups.push_back({terms[t].coefficient, fw, {{std::nullopt, t, std::move(factors)}}, group_degree});
      }
      if (!current.terms.empty()) groups.push_back(std::move(current));
    }
    for (uint64_t t = 0; t < terms.size(); ++t) {
      if (grouped[t]) continue;
      auto r = term_without_eq(tctx, t);
      if (!r) continue;
      groups.push_back({terms[t].coefficient, r->second, {{std::nullopt, t, std::move(r->first)}}, std::nullopt});
    }
  }

  // One column kernel per lane width that has groups.
  std::vector<std::unique_ptr<InlineSkipKernel>> lane_kernels;
  std::vector<uint64_t> lane_terms;
  uint64_t previous = 0;
  // Each pass takes the groups whose width lies above the previous lane and within this one: width
  // 8 runs in B16 and width 64 in B64. A group that no pass selects stays out of lane_terms and so
  // remains with the row kernel.
  for (uint64_t width : {16u, 32u, 64u, 128u}) {
    std::vector<SkipLaneGroup> selected;
    for (const SkipLaneGroup& g : groups)
      if (g.width > previous && g.width <= width) selected.push_back(g);
    previous = width;
    if (selected.empty()) continue;
    Status s = width == 16   ? add_lane_kernel<B16>(sources, plan, classes, selected, lane_kernels)
               : width == 32 ? add_lane_kernel<B32>(sources, plan, classes, selected, lane_kernels)
               : width == 64 ? add_lane_kernel<B64>(sources, plan, classes, selected, lane_kernels)
                             : add_lane_kernel<B128>(sources, plan, classes, selected, lane_kernels);
    if (!s.ok()) return s.error();
    for (const SkipLaneGroup& g : selected)
      for (const SkipLaneTerm& t : g.terms) lane_terms.push_back(t.term);
  }
  // Sorted term numbers are merged into half-open ranges: 3, 4, 5, 9 become [3, 6) and [9, 10).
  // This has to precede the composition loop, which would otherwise evaluate these terms a second
  // time.
  std::sort(lane_terms.begin(), lane_terms.end());
  for (size_t i = 0; i < lane_terms.size();) {
    size_t j = i + 1;
    while (j < lane_terms.size() && lane_terms[j] <= lane_terms[j - 1] + 1) ++j;
    covered.emplace_back(lane_terms[i], lane_terms[j - 1] + 1);
    i = j;
  }
  // These are borrowed pointers; lane_kernels has to outlive the row states that use them.
  for (const auto& kernel : lane_kernels) skip_kernels.push_back(kernel.get());

  // What the row kernel evaluates itself.
  SkipComposition composition;
  std::vector<Usage> usage(sources.size());
  std::vector<bool> direct(sources.size(), false);
  auto use = [&](std::span<const uint64_t> factors, const SkipActivity& a) {
    for (uint64_t f : factors) {
      check_index(f, sources.size());
      usage[f].merge(a.restricted ? 1 : 2, a.block);
      direct[f] = true;
    }
  };
  for (uint64_t t = 0; t < terms.size(); ++t) {
    if (in_ranges(covered, t)) continue;
    const CompositionTerm& term = terms[t];
    if (zerocheck && has_factor(term, *eq_source)) {
      if (degree[t].value_or(d) - 1 == 0) continue;  // vanishes on every coset of a zerocheck
      std::vector<uint64_t> factors = term.factors;
      // The eq factor is removed because the block weights and eq_ext supply it; leaving it in
      // would apply it twice.
      factors.erase(std::find(factors.begin(), factors.end(), *eq_source));
      const SkipActivity a = activity_of(sources, factors, k);
      use(factors, a);
      composition.weighted.push_back({term.coefficient, std::move(factors), a, segment_of(degree[t])});
    } else {
      const SkipActivity a = activity_of(sources, term.factors, k);
      use(term.factors, a);
      composition.plain.push_back({term.coefficient, term.factors, a});
    }
  }
  // A used combination needs its parts wherever it is used itself, so usage flows from combination
  // to part until a pass changes nothing. Walking the list backwards settles chains whose parts
  // stand earlier in a single pass; the repetition covers other orders.
  for (bool changed = true; changed;) {
    changed = false;
    for (uint64_t s = sources.size(); s-- > 0;) {
      const auto* lc = sources[s].get_if<PolyVariant::LinearCombination>();
      if (lc == nullptr || usage[s].state == 0) continue;
      for (uint64_t part : lc->indices) {
        check_index(part, sources.size());
        const Usage before = usage[part];
        usage[part].merge(usage[s].state, usage[s].block);
        changed |= !(before == usage[part]);
      }
    }
  }
  SkipLayout layout;
  layout.gather_slot.assign(sources.size(), SkipLayout::kNoSlot);
  layout.extend_slot.assign(sources.size(), SkipLayout::kNoSlot);
  layout.gather_activity.resize(sources.size());
  layout.extend_activity.resize(sources.size());
  for (uint64_t s = 0; s < sources.size(); ++s) {
    const SkipActivity a{usage[s].state == 1, usage[s].block};
    layout.gather_activity[s] = a;
    layout.extend_activity[s] = a;
    // Any used source is gathered, but only a direct factor of a term gets an extension slot. A
    // source needed just as a part of a combination is read on the rows and not extended by
    // itself.
    if (usage[s].state != 0) {
      layout.gather_slot[s] = layout.gather.size();
      layout.gather.push_back(s);
    }
    if (direct[s]) {
      layout.extend_slot[s] = layout.extend.size();
      layout.extend.push_back(s);
    }
  }

  // The degree slots: None first, then the lower degrees ascending.
  std::vector<SkipSegment> segments;
  if (zerocheck && d >= 2) {
    bool full = false;
    std::vector<uint64_t> lower;
    for (uint64_t t = 0; t < terms.size(); ++t) {
      // Terms whose degree leaves no coset to evaluate ask for no slot. Terms covered by kernels
      // are counted here, since the kernels write into the same stacked sums.
      if (!has_factor(terms[t], *eq_source) || degree[t].value_or(d) - 1 == 0) continue;
      if (degree[t]) {
        lower.push_back(*degree[t]);
      } else {
        full = true;
      }
    }
    std::sort(lower.begin(), lower.end());
    lower.erase(std::unique(lower.begin(), lower.end()), lower.end());
    if (full) segments.push_back({});
    for (uint64_t g : lower) segments.push_back({SkipSegment::kDegree, g});
  }

  // Thousands of sources on a wide table, each copied with its own lists:
  // on the pool.
  const std::vector<ColumnSource> readers =
      par::collect(sources.size(), [&](size_t i) { return ColumnSource::from_poly_variant(sources[i]); }, 64);

  // The context refers to locals of this function, so they have to stay in place until the states
  // are finished.
  SkipRowContext ctx;
  ctx.sources = sources;
  ctx.readers = readers;
  ctx.plan = plan;
  ctx.extension = &extension;
  ctx.composition = &composition;
  ctx.layout = &layout;
  ctx.eq = zerocheck ? &eq_weights : nullptr;
  ctx.kernels = skip_kernels;
  ctx.segments = segments;
  ctx.cancel = cancel;
  ctx.base_flag = false;

  // Blocks go in batches of consecutive blocks, as the kernels take them;
  // the sums only add, so the split does not change them.
  const uint64_t batch = zerocheck ? skip_block_batch(skip_kernels) : 1;
  // Rounds up, and the last batch may be short: 10 blocks in batches of 4 give batches of 4, 4 and
  // 2.
  const uint64_t batches = (blocks + batch - 1) / batch;
  auto batch_blocks = [&](uint64_t i) { return std::min(batch, blocks - i * batch); };
  std::vector<SkipPartial> partials;
  if (threads < 2) {
    Result<SkipRowState> state = SkipRowState::create(ctx);
    if (!state.ok()) return state.error();
    for (uint64_t i = 0; i < batches; ++i)
      if (Status s = state.value().run_blocks(i * batch, batch_blocks(i)); !s.ok()) return s.error();
    Result<SkipPartial> partial = std::move(state.value()).finish();
    if (!partial.ok()) return partial.error();
    partials.push_back(std::move(partial.value()));
  } else {
    // One state per pool worker, made when the worker takes its first block.
    std::vector<std::optional<SkipRowState>> states(current_num_threads());
    Status run = par::try_for_each_index(batches, [&](size_t i) -> Status {
      const std::optional<size_t> w = current_worker_index();
      if (!w) internal_fault("skip_zerocheck: a block run off the pool");
      check_index(*w, states.size());
      if (!states[*w]) {
        Result<SkipRowState> state = SkipRowState::create(ctx);
        if (!state.ok()) return state.error();
        states[*w].emplace(std::move(state.value()));
      }
      return states[*w]->run_blocks(i * batch, batch_blocks(i));
    });
    if (!run.ok()) return run.error();
    for (std::optional<SkipRowState>& state : states) {
      if (!state) continue;
      Result<SkipPartial> partial = std::move(*state).finish();
      if (!partial.ok()) return partial.error();
      partials.push_back(std::move(partial.value()));
    }
  }

  std::vector<B256> base_sum(d * b);
  std::vector<B256> stacked_sum(skip_extension_total(plan));
  for (const SkipPartial& p : partials) {
    if (p.base.size() != base_sum.size() || p.stacked.size() != stacked_sum.size())
      internal_fault("skip_zerocheck: a partial of another shape");
    for (size_t i = 0; i < base_sum.size(); ++i) base_sum[i] += p.base[i];
    for (size_t i = 0; i < stacked_sum.size(); ++i) stacked_sum[i] += p.stacked[i];
  }
  // Without an eq source each term went into the plain list, so the base sums are already the
  // whole result.
  if (!zerocheck) return base_sum;

  std::vector<B256> c_values((d - 1) * b);
  for (const SkipSegment& segment : segments) {
    const auto [lo, hi] = skip_domain_offset_range(segment, plan);
    // The full slot already has a value for each of the cosets 1 to d - 1 and is added as it
    // stands; a lower-degree slot has g - 1 cosets and goes through extend_slot.
    if (segment.kind != SkipSegment::kDegree) {
      for (uint64_t i = 0; i < std::min(hi - lo, (d - 1) * b); ++i) c_values[i] += stacked_sum[lo + i];
      continue;
    }
    const uint64_t g = segment.degree;
    if (g < 2 || g >= domain.plan.d || hi - lo != (g - 1) * b || domain.plan.d != d)
      return ProverError::invariant("ss07");
    if (Status s = extend_slot(extension.ntt, domain, g, std::span<const B256>(stacked_sum).subspan(lo, hi - lo),
                               c_values);
        !s.ok())
      return s.error();
  }
  std::vector<B256> result(d * b);
  // Coset 0 takes the base sums alone, because the eq-factored constraints sum to zero on the
  // rows. From coset 1 on, the slot sums get the row part of eq here, once, after the sum over
  // blocks.
  for (uint64_t i = 0; i < b; ++i) result[i] = base_sum[i];
  for (uint64_t i = 0; i < (d - 1) * b; ++i) result[b + i] = base_sum[b + i] + c_values[i] * eq_ext[i];
  return result;
}

}  // namespace morvat
