#pragma once

// The source registry of one table's sumcheck is the SumcheckInput the
// lowering produces: the composition's terms over one list of sources, the
// zerocheck's Eq source, an optional lazy-fold window, the constraint roots'
// term groups and the number of variables. The table prover adds terms with
// `intern`, which reuses an equal entry instead of appending a second one.

#include <vector>

#include "field/binary_field.h"
#include "program/poly_variant.h"
#include "program/sumcheck_input.h"

namespace morvat {

// Appends the term coefficient x product of the variants, each replaced by
// the position of the first equal entry already registered (earlier variants
// of the same call included) or appended. Matched variants are dropped.
void intern(SumcheckInput& registry, const B256& coefficient, std::vector<PolyVariant> variants);

// The registry's equality: the same kind number and the same identifying
// fields (borrowed buffers by address, Eq, BitSum and LastRowAffine by
// value). A LinearCombination equals nothing.
bool same_registry_entry(const PolyVariant& a, const PolyVariant& b);

}  // namespace morvat
