/*
 * Assembles the sumcheck's terms and its starting claim for one table. Lowered constraints come
 * first, then boundary terms, mask terms and LogUp terms, all gathered in one SumcheckInput. A
 * running power of alpha separates the groups, so their order and the number of steps it takes
 * decide every coefficient. The starting claim is then summed from the LogUp claims, and the
 * factor limit is checked once all terms are in.
 */
#include "prover/zerocheck_composition.h"

#include <algorithm>

#include "field/power_sequence.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "program/lowering.h"
#include "sumcheck/source_registry.h"

namespace morvat {

uint64_t definition_num_columns(const TableDefinition& definition) {
  return std::visit([](const auto* def) { return def->num_columns; }, definition);
}

// Lowest bit first: value 6 with n = 4 gives 0, 1, 1, 0. Positions from 64 on stay zero, since
// shifting a 64-bit value that far is undefined.
std::vector<B256> bits_to_elements(uint64_t value, uint64_t n) {
  std::vector<B256> out(n, B256::zero());
  for (uint64_t i = 0; i < n && i < 64; ++i)
    if ((value >> i) & 1) out[i] = B256::one();
  return out;
}

Result<ZerocheckComposition> build_zerocheck_composition(const CompositionRequest& req) {
  if (req.ast == nullptr || req.catalogue == nullptr) internal_fault("build_zerocheck_composition: missing table parts");
  const ConstraintAst& ast = *req.ast;
  const PolyVariant::Eq eq{B256::one(), std::vector<B256>(req.zerocheck_point.begin(), req.zerocheck_point.end())};

  Result<SumcheckInput> lowered = lower_constraints(ast, req.virtual_sources, eq, req.alpha);
  if (!lowered) return std::move(lowered).error();
  ZerocheckComposition out;
  out.input = std::move(lowered).value();
  SumcheckInput& input = out.input;
  input.num_vars = req.num_vars;

  // Selection runs before boundary, mask and LogUp terms are added, so it sees the lowered
  // constraints alone.
  const KernelSelectionInput selection{ast, input.leaf_cache, input.root_scalars, ast.roots.size(), input.root_bounds};
  out.kernels = std::visit([&](const auto* def) { return select_inline_kernels(*req.catalogue, *def, selection); },
                           req.definition);

  // Starts at alpha^r for r roots. With 5 roots, 2 boundaries and 1 mask, the boundaries take
  // alpha^5 and alpha^6, the mask alpha^7, and LogUp starts at alpha^8.
  B256 power = B256::one();
  for (size_t i = 0; i < ast.roots.size(); ++i) power *= req.alpha;

  // Tables have at most 2^63 rows, so a row index at or past 2^64 cannot occur.
  const bool rows_cover_u64 = req.num_vars >= 64;
  for (const BoundaryConstraint& bc : req.boundary_constraints) {
    // The flag is tested first because a shift by 64 or more is undefined. With num_vars = 3, row
    // 7 passes and row 8 is refused.
    if (!rows_cover_u64 && bc.row_idx >= (uint64_t{1} << req.num_vars))
      return ProverError::protocol("boundary", "boundary row_idx exceeds trace height");
    if (bc.col_idx >= req.virtual_sources.size())
      return ProverError::protocol("boundary", "boundary col_idx exceeds trace width");
    B256 target;
    if (const auto* pi = bc.target.get_if<BoundaryTarget::PublicInput>()) {
      if (pi->index >= req.public_inputs.size())
        return ProverError::protocol("boundary", "public_input_idx out of bounds");
      target = tower_to_poly(req.public_inputs[pi->index]);
    } else {
      target = tower_to_poly(bc.target.get_if<BoundaryTarget::Constant>()->value);
    }
    const PolyVariant row = PolyVariant::eq(B256::one(), bits_to_elements(bc.row_idx, req.num_vars));
    // The row factor is one on the bound row and zero on the others. Both terms share a power, and
    // adding equals subtracting in a binary field, so they cancel over the rows exactly when the
    // cell equals the target.
    intern(input, power, {req.virtual_sources[bc.col_idx], row});
    intern(input, power * target, {row});
    power *= req.alpha;
  }

  // The flag doubles as a count: 0 admits no mask, 1 admits at most one.
  const uint64_t masks = std::min<uint64_t>(req.mask_sources.size(), req.zero_knowledge);
  for (uint64_t k = 0; k < masks; ++k) {
    const auto* m = req.mask_sources[k].get_if<PolyVariant::ExtSlice>();
    if (m == nullptr) internal_fault("build_zerocheck_composition: a mask column that is not a slice");
    intern(input, power, {req.mask_sources[k]});
    // The column and its next-row view share one power, so alpha advances once per mask, not per
    // term.
    intern(input, power, {PolyVariant::ext_slice_next(m->cells, m->len)});
    power *= req.alpha;
  }

  // The LogUp terms and the claims' powers start from the same alpha^e.
  if (req.logup != nullptr) {
    const LogUpComposition& lu = *req.logup;
    if (lu.data == nullptr) internal_fault("build_zerocheck_composition: a LogUp context without its data");
    Result<std::vector<uint64_t>> planes =
        build_logup_constraints(input, lu.endpoints, lu.slots, req.virtual_sources, eq.scale, eq.point, *lu.data,
                                power, req.alpha, lu.gamma, lu.beta);
    if (!planes) return std::move(planes).error();
    out.logup_h_sources = std::move(planes).value();
  }
  PowerSequenceZip claims{req.logup_claims, 0, PowerSequence{power, req.alpha * req.alpha, req.alpha}};
  // Without claims this stays zero; claims arrive in tower form and are converted before
  // weighting.
  B256 initial = B256::zero();
  while (auto step = claims.next()) initial += tower_to_poly(*step->first) * step->second.second;
  out.initial_masked_claim = initial;

  size_t longest = 0;
  for (const CompositionTerm& t : input.terms) longest = std::max(longest, t.factors.size());
  // A term with exactly kMaxTermFactors factors is still accepted.
  if (longest > kMaxTermFactors)
    return ProverError::protocol("sumcheck", "sumcheck degree exceeds the interpolation stack bound");
  return out;
}

}  // namespace morvat
