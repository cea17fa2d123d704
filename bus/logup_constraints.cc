/*
 * Turns each helper slot of a table into entries of a SumcheckInput: sources are registered and
 * referred to by index, then products of those indices are appended to the input's terms. For a
 * slot, build_logup_constraints registers the helper planes and h, adds the sum term, asks
 * endpoint_fraction for each endpoint's denominator and numerator as term lists, and adds the
 * cross-multiplied constraint. The order of registration fixes the indices, so moving a step can
 * renumber the sources after it.
 */
#include "bus/logup_constraints.h"

#include "field/power_sequence.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "program/bus_tag.h"
#include "sumcheck/source_registry.h"

namespace morvat {

// Searches from the front, so the first equal entry wins and a repeated source adds nothing. New
// entries go to the end, which keeps indices handed out earlier valid.
uint64_t intern_source(SumcheckInput& input, PolyVariant source) {
  for (size_t i = 0; i < input.sources.size(); ++i)
    if (same_registry_entry(input.sources[i], source)) return i;
  input.sources.push_back(std::move(source));
  return input.sources.size() - 1;
}

namespace {

uint64_t append_source(SumcheckInput& input, PolyVariant source) {
  input.sources.push_back(std::move(source));
  return input.sources.size() - 1;
}

struct FractionContext {
  SumcheckInput& input;
  B256 gamma, beta;
  std::span<const PermutationCheck> endpoints;
  std::span<const PolyVariant> columns;
  std::span<const std::vector<B256>> clocks;
  // Entry a is the number of clock sources in the endpoints before a, hence the index of its first
  // clock column. Endpoints with 2, 0 and 1 clock sources give 0, 2, 2.
  std::vector<uint64_t> clock_start;
};

struct Fraction {
  TermList denominator;
  TermList numerator;
};

Result<Fraction> endpoint_fraction(FractionContext& ctx, uint64_t a) {
  check_index(a, ctx.endpoints.size());
  check_index(a, ctx.clock_start.size());
  const PermutationCheck& ep = ctx.endpoints[a];
  const BusKeyTerms terms = bus_key_terms(ep, ctx.beta);
  B256 c = ctx.gamma + terms.tag_term;
  std::vector<uint64_t> indices;
  std::vector<B256> coefficients;
  uint64_t next_clock = ctx.clock_start[a];
  for (const WeightedKeySlot& ws : terms.slots) {
    const KeySlot& slot = ws.slot;
    if (const auto* col = slot.get_if<KeySlot::Column>()) {
      check_index(col->column, ctx.columns.size());
      indices.push_back(intern_source(ctx.input, ctx.columns[col->column]));
    } else if (const auto* k = slot.get_if<KeySlot::Constant>()) {
      const B128 tower = {static_cast<uint64_t>(k->value), static_cast<uint64_t>(k->value >> 64)};
      c += ws.coefficient * B256::from_b128(tower_to_poly(tower));
      continue;
    } else {
      // A slot that is neither a column nor a constant takes the next clock column, so slots must
      // come in the order in which the clock columns were built.
      if (next_clock >= ctx.clocks.size()) return ProverError::invariant("lu04");
      const std::vector<B256>& clock = ctx.clocks[next_clock++];
      indices.push_back(intern_source(ctx.input, PolyVariant::ext_slice(clock.data(), clock.size())));
    }
    coefficients.push_back(ws.coefficient);
  }
  Fraction f;
  f.denominator.push_back({c, {}});
  // One varying slot uses its source directly; two or more are folded into one linear combination.
  // The denominator thus has at most two terms, and a pair's D1 D2 at most four, however wide the
  // key is.
  if (indices.size() == 1) {
    f.denominator.push_back({coefficients[0], {indices[0]}});
  } else if (indices.size() > 1) {
    const uint64_t u = append_source(ctx.input, PolyVariant::linear_combination(indices, coefficients));
    f.denominator.push_back({B256::one(), {u}});
  }
  if (ep.spec.selector) {
    check_index(*ep.spec.selector, ctx.columns.size());
    f.numerator.push_back({B256::one(), {intern_source(ctx.input, ctx.columns[*ep.spec.selector])}});
  } else {
    // An absent selector counts as multiplicity one: a term with no factors is its bare
    // coefficient. With only a receive selector the numerator is therefore 1 + recv.
    f.numerator.push_back({B256::one(), {}});
  }
  if (ep.spec.recv_selector) {
    check_index(*ep.spec.recv_selector, ctx.columns.size());
    f.numerator.push_back({B256::one(), {intern_source(ctx.input, ctx.columns[*ep.spec.recv_selector])}});
  }
  return f;
}

}  // namespace

Result<std::vector<uint64_t>> build_logup_constraints(SumcheckInput& input, std::span<const PermutationCheck> endpoints,
                                                      std::span<const HelperSlot> slots,
                                                      std::span<const PolyVariant> columns, const B256& eq_scale,
                                                      std::span<const B256> eq_point, const LogUpTableData& data,
                                                      const B256& c0, const B256& alpha, const B256& gamma,
                                                      const B256& beta) {
  if (data.helper == nullptr) internal_fault("LogUp terms without helper columns");
  const HelperColumns& helper = *data.helper;
  if (helper.plane_ranges.size() != 2 * slots.size()) return ProverError::invariant("lu02");
  const B256 e0 = plane_basis(0), e1 = plane_basis(1);

  FractionContext ctx{input, tower_to_poly(gamma), tower_to_poly(beta), endpoints, columns, data.clock_columns, {}};
  const uint64_t eq_index = intern_source(input, PolyVariant::eq(eq_scale, {eq_point.begin(), eq_point.end()}));
  uint64_t clocks = 0;
  for (const PermutationCheck& ep : endpoints) {
    ctx.clock_start.push_back(clocks);
    for (const BusSource& s : ep.spec.sources) clocks += s.kind.is_clock();
  }

  // Slot i needs two neighbouring powers, so the step is alpha squared: slot 0 gets c0 and c0
  // alpha, slot 1 gets c0 alpha^2 and c0 alpha^3.
  PowerSequence powers{c0, alpha * alpha, alpha};
  std::vector<uint64_t> plane_indices;
  for (size_t i = 0; i < slots.size(); ++i) {
    const HelperSlot& slot = slots[i];
    const auto [zero_coef, sum_coef] = *powers.step();
    uint64_t plane[2];
    for (size_t p = 0; p < 2; ++p) {
      const auto [start, end] = helper.plane_ranges[2 * i + p];
      if (start > end || end > helper.planes.size()) internal_fault("LogUp plane range outside the planes");
      plane[p] = intern_source(input, PolyVariant::column(ColumnType::B128, helper.planes.data() + start, end - start));
      plane_indices.push_back(plane[p]);
    }
    const uint64_t h = append_source(input, PolyVariant::linear_combination({plane[0], plane[1]}, {e0, e1}));
    const TermList hterm = term_single(B256::one(), h);

    TermList sum = hterm;
    if (slot.lookup) {
      check_index(slot.first, endpoints.size());
      const std::vector<B256>* w = nullptr;
      if (data.weights) {
        auto it = data.weights->find(endpoints[slot.first].bus_id);
        if (it != data.weights->end()) w = &it->second;
      }
      if (w == nullptr) return ProverError::invariant("lu03");
      const uint64_t wi = intern_source(input, PolyVariant::ext_slice(w->data(), w->size()));
      sum = term_list_mul(term_single(B256::one(), wi), hterm);
    }
    // No eq factor here: the claim is a plain sum over rows, while the constraint below must
    // vanish row by row and so gets eq_index.
    add_terms_scaled(sum, input.terms, sum_coef, std::nullopt);

    Result<Fraction> f1 = endpoint_fraction(ctx, slot.first);
    if (!f1.ok()) return std::move(f1).error();
    TermList constraint;
    if (slot.paired) {
      Result<Fraction> f2 = endpoint_fraction(ctx, slot.second);
      if (!f2.ok()) return std::move(f2).error();
      // Computes (h D1 + N1) D2 + N2 D1. For nonzero denominators it is zero exactly when h =
      // N1/D1 + N2/D2, since adding and subtracting agree in a binary field.
      constraint = term_list_concat(
          term_list_mul(term_list_concat(term_list_mul(hterm, f1->denominator), f1->numerator), f2->denominator),
          term_list_mul(f2->numerator, f1->denominator));
    } else {
      constraint = term_list_concat(term_list_mul(hterm, f1->denominator), f1->numerator);
    }
    add_terms_scaled(constraint, input.terms, zero_coef, eq_index);
  }
  return plane_indices;
}

}  // namespace morvat
