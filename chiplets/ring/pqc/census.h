#pragma once

// The census of the coefficient bus: how often each (polynomial label,
// position) tuple is emitted by the tables of a composite. The bus balances
// without a row clock because the ring chiplets emit every nonzero tuple
// exactly twice, once where the coefficient is produced and once where it is
// consumed; the census counts what built definitions actually emit, from
// their pinned label, position and selector columns (the value columns are
// the witness's and do not matter).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "program/chiplet_def.h"
#include "program/fixed_column.h"

namespace morvat {

// The values of a pinned column on rows 0 .. num_rows - 1 (tower form). The
// marker shapes (FirstRow, LastRow, Custom) read as their 0/1 pattern.
std::vector<B256> pinned_rows(const FixedColumn& column, uint64_t num_rows);

struct CensusTable {
  const ChipletDef* def = nullptr;
  uint64_t num_rows = 0;
};

using CoefTuple = std::pair<uint64_t, uint64_t>;  // (label, position)

// Emissions per tuple over every "coef" endpoint of the tables, rows with a
// zero label not counted; none when an endpoint's label, position or selector
// column is not pinned.
std::optional<std::map<CoefTuple, uint64_t>> coef_census(std::span<const CensusTable> tables);

// The tuples emitted other than exactly twice, in tuple order.
std::vector<CoefTuple> unbalanced_tuples(const std::map<CoefTuple, uint64_t>& census);

}  // namespace morvat
