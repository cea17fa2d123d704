#pragma once

// The polynomial a table's sumcheck sums over all rows: a sum of terms, each
// a B256 coefficient times a product of column sources (a source may repeat;
// a term without factors is a constant). Its degree is the longest factor
// list. The terms live in the source registry and, copied, in the state.

#include <cstdint>
#include <span>

#include "field/binary_field.h"
#include "program/sumcheck_input.h"

namespace morvat {

struct Composition {
  std::span<const CompositionTerm> terms;

  // The composition with source i replaced by values[i]; a factor index past
  // the values is an internal fault.
  B256 evaluate(std::span<const B256> values) const;
  uint64_t degree() const;
};

}  // namespace morvat
