#pragma once

// One table's constraints folded into the single polynomial its zerocheck
// proves, with powers of alpha in this order (R roots, B boundary constraints,
// K mask terms):
//
//   sum over roots i          alpha^i         eq(r, x) root_i(x)
//   boundary j                alpha^(R+j)     eq(row_j, x) (col_j(x) + v_j)
//   mask column 0 (zk only)   alpha^(R+B)     (M(x) + M(x + 1))
//   LogUp slots, from         alpha^e, e = R + B + K
//
// Over all rows everything but the LogUp sum terms sums to zero for a valid
// witness (M(x) + M(x + 1) does in characteristic 2), so the composition sums
// to the sum over claims m of alpha^(e + 2m + 1) claim_m: the initial masked
// claim, formed from the claims as absorbed (hidden under zero knowledge).

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "bus/logup_constraints.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/boundary_constraint.h"
#include "program/chiplet_catalog.h"
#include "program/chiplet_def.h"
#include "program/constraint_ast.h"
#include "program/inline_kernel.h"
#include "program/pair_bus_helpers.h"
#include "program/permutation_check.h"
#include "program/poly_variant.h"
#include "program/program.h"
#include "program/sumcheck_input.h"

namespace morvat {

// The table a prover runs over: the main table (the Program) or one chiplet
// table. The two differ only in their width and in the instance of the
// kernel selection they take.
using TableDefinition = std::variant<const Program*, const ChipletDef*>;

// The definition's num_columns.
uint64_t definition_num_columns(const TableDefinition& definition);

// The LogUp part of a table's composition.
struct LogUpComposition {
  std::span<const PermutationCheck> endpoints;
  std::span<const HelperSlot> slots;
  const LogUpTableData* data = nullptr;
  B256 gamma;  // as squeezed
  B256 beta;
};

struct CompositionRequest {
  const ConstraintAst* ast = nullptr;
  TableDefinition definition;
  const ChipletCatalog* catalogue = nullptr;
  std::span<const PolyVariant> virtual_sources;
  std::span<const BoundaryConstraint> boundary_constraints;
  std::span<const B256> public_inputs;  // tower form
  // ExtSlice sources over the table's zerocheck mask columns, in order.
  std::span<const PolyVariant> mask_sources;
  uint8_t zero_knowledge = 0;
  // Absent: the table has no LogUp context, and no claims.
  const LogUpComposition* logup = nullptr;
  // The table's LogUp claims as absorbed under "logup_claim_sum" (tower form).
  std::span<const B256> logup_claims;
  B256 alpha;  // polynomial form
  std::span<const B256> zerocheck_point;
  uint64_t num_vars = 0;
};

struct ZerocheckComposition {
  SumcheckInput input;  // zerocheck mode, Eq source 0
  std::vector<std::unique_ptr<InlineKernel>> kernels;
  // Registry indices of the LogUp helper planes (plane 0, plane 1 of each slot).
  std::vector<uint64_t> logup_h_sources;
  B256 initial_masked_claim;  // polynomial form
};

// The most factors a term may have: the round polynomials' interpolation
// holds 16 points.
inline constexpr uint64_t kMaxTermFactors = 15;

// Errors: the lowering's, kernel selection's and the LogUp terms' unchanged;
// Protocol "boundary": "boundary row_idx exceeds trace height", "boundary
// col_idx exceeds trace width", "public_input_idx out of bounds" (checked
// constraint by constraint, in that order); ("sumcheck", "sumcheck degree
// exceeds the interpolation stack bound") for a term of more than 15 factors.
Result<ZerocheckComposition> build_zerocheck_composition(const CompositionRequest& request);

// n elements, element i one when bit i of value is set: the boolean point of
// a row index.
std::vector<B256> bits_to_elements(uint64_t value, uint64_t n);

}  // namespace morvat
