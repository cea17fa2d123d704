#pragma once

// The eq table of a point for the evaluation batch's files, which read unit
// streams: the skip folder's eq-table header and the stream header each bring
// a `Packed` of their own into the namespace, so no file can include both;
// this declaration carries the skip folder's routine across.

#include <span>
#include <vector>

#include "field/binary_field.h"

namespace morvat::detail {

// eq_table_expand of skip/eq_tables.h: 2^|point| entries, coordinate c on bit c.
std::vector<B256> eval_eq_table(std::span<const B256> point);

}  // namespace morvat::detail
