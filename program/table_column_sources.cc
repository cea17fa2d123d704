/*
 * Picks how trace columns become sources: the table's expander if present, otherwise the trace
 * width check, with either result, error included, returned unchanged; both overloads pass on just
 * the expander, so main and chiplet tables share one path.
 */
#include "program/table_column_sources.h"

#include "program/virtual_expander.h"

namespace morvat {

namespace {

Result<std::vector<PolyVariant>> sources_of(const std::optional<VirtualExpander>& expander,
                                            std::span<const TraceColumn> columns) {
  if (expander) return expander->expand(columns);
  return check_trace_width(columns);
}

}  // namespace

Result<std::vector<PolyVariant>> table_column_sources(const Program& table, std::span<const TraceColumn> columns) {
  return sources_of(table.virtual_expander, columns);
}

Result<std::vector<PolyVariant>> table_column_sources(const ChipletDef& table, std::span<const TraceColumn> columns) {
  return sources_of(table.virtual_expander, columns);
}

}  // namespace morvat
