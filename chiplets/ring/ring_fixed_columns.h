#pragma once

// The pin columns of the ring chiplets are assembled as RunColumns (runs of
// one value and repeated blocks) and become fixed columns when the chiplet is
// built.

#include <cstdint>
#include <utility>

#include "program/chiplet_columns.h"
#include "program/fixed_column.h"

namespace morvat {

// A Segments column, or for a column without segments (all zero) a Sparse
// one without rows.
inline FixedColumn pinned_column(RunColumn&& column, uint64_t col_idx) {
  if (column.empty()) return {{FixedShapeKind::Sparse{}}, col_idx};
  return {{std::move(column).into_shape()}, col_idx};
}

}  // namespace morvat
