#pragma once

// The column sources of a table's trace: one PolyVariant per virtual column,
// through the table's VirtualExpander when it has one, otherwise one Column
// view per trace column. The sources borrow the trace's buffers.

#include <span>
#include <vector>

#include "platform/prover_error.h"
#include "platform/result.h"
#include "program/chiplet_def.h"
#include "program/column_trace.h"
#include "program/poly_variant.h"
#include "program/program.h"

namespace morvat {

// The main table's sources.
Result<std::vector<PolyVariant>> table_column_sources(const Program& table, std::span<const TraceColumn> columns);
// A chiplet table's sources.
Result<std::vector<PolyVariant>> table_column_sources(const ChipletDef& table, std::span<const TraceColumn> columns);

}  // namespace morvat
