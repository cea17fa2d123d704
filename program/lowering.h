#pragma once

// Lowering of a table's constraint roots into the zerocheck composition
//
//   sum over rows x of eq(r, x) x sum over roots k of alpha^k x root_k(x).
//
// Sources: the Eq source first, then one source per distinct (column,
// next_row) cell, in order of first use, and LinearCombination sources for
// shared linear sub-expressions and for the linear parts of products. Terms:
// root k's terms in root order, each scaled by alpha^k and ending with the Eq
// factor.
//
// The arena must have passed the table-shape checks: an index they refuse is
// an internal fault here, as is a cell beyond the column sources.

#include <span>

#include "field/binary_field.h"
#include "platform/prover_error.h"
#include "platform/result.h"
#include "program/constraint_ast.h"
#include "program/poly_variant.h"
#include "program/sumcheck_input.h"

namespace morvat {

// `column_sources` has one source per virtual column; `eq` (scale one and the
// zerocheck point r) becomes source 0; alpha in arithmetic form. A next-row
// cell whose source has no next-row form (anything but ExtSlice, PackedBit
// and Column) fails with Protocol ("air", "unsupported shift variant").
Result<SumcheckInput> lower_constraints(const ConstraintAst& ast, std::span<const PolyVariant> column_sources,
                                        const PolyVariant::Eq& eq, const B256& alpha);

// The most terms a table's constraints may lower to (about 100 MiB of terms):
// the table shape refuses an arena past it before any proving, so outside
// input cannot make the lowering exhaust memory.
inline constexpr uint64_t kMaxLoweredTerms = uint64_t{1} << 20;

// The number of terms lower_constraints makes of the arena, without making
// them: products of sums multiply out, so a small arena can ask for billions.
// Saturates at UINT64_MAX; the arena must have passed its order checks.
uint64_t lowered_term_count(const ConstraintAst& ast);

}  // namespace morvat
