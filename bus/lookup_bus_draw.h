#pragma once

// The pipeline stage that draws every Lookup bus's point from the transcript.

#include <span>

#include "bus/lookup_bus_points.h"
#include "program/chiplet_def.h"
#include "program/column_trace.h"
#include "program/transcript.h"

namespace morvat {

// N_max per Lookup bus over the main table (main_rows rows) and the chiplet
// tables (definition i with trace i, for the pairs both lists have), then, in
// bus-id order: "lookup_bus_count"; per bus "lookup_bus_id" and
// "lookup_bus_n_max"; per bus "lookup_bus_id" again and log2(N_max) squeezes
// of "r_bus", the bus's coordinates. An N_max that is not a non-zero power of
// two fails with ("transcript", "lookup bus N_max must be a non-zero power of
// two") before anything is absorbed.
Result<LookupBusPoints> draw_lookup_bus_points(std::span<const PermutationCheck> main_endpoints, uint64_t main_rows,
                                               std::span<const ChipletDef> chiplets,
                                               std::span<const ColumnTrace> chiplet_traces, Transcript& transcript);

}  // namespace morvat
