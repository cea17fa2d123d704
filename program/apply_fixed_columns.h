#pragma once

// Prove-time application of a table's fixed columns. The three marker shapes
// have closed forms that whoever checks a proof evaluates alone, so their
// committed columns are replaced: LastRow by LastRowAffine (num_vars, one),
// FirstRow by Eq at the all-zero point, Custom by Eq at its bits. The other
// shapes keep the witness's source; their rows are held to the shape by the
// constraints and buses that read them.

#include <cstdint>
#include <span>

#include "platform/result.h"
#include "program/fixed_column.h"
#include "program/poly_variant.h"

namespace morvat {

// `sources` holds one source per virtual column of a table of 2^num_vars rows
// and `width` columns. Fails with ("prover", "fixed column col_idx out of
// trace_width") or ("prover", "fixed Custom bit width != num_vars"); sources
// replaced before a failing fixed column stay replaced.
Status apply_fixed_columns(std::span<PolyVariant> sources, uint64_t num_vars, uint64_t width,
                           std::span<const FixedColumn> fixed_columns);

}  // namespace morvat
