/*
 * Checks column records, starts a trace and attaches columns to it as borrowed views.
 * ingest_witness starts the trace once, then runs check_witness_column and append_witness_column
 * on each column in turn; the append relies on the check having passed. Only pointers, counts and
 * type codes are examined here, not the cells themselves.
 */
#include "wire/witness_intake.h"

#include <bit>

#include "program/column_type.h"

namespace morvat::wire {

namespace detail {

std::optional<IntakeError> check_witness_column(size_t index, uint8_t col_type, uint64_t num_rows, const void* data,
                                                uint64_t table_rows) {
  const std::string col = "column " + std::to_string(index) + ": ";
  if (data == nullptr) return IntakeError{IntakeStatus::Argument, col + "data pointer is null"};
  if (num_rows != table_rows)
    return IntakeError{IntakeStatus::RowCount, col + "num_rows " + std::to_string(num_rows) + " != table num_rows " +
                                                   std::to_string(table_rows)};
  const std::optional<ColumnType> type = column_type_from_code(col_type);
  if (!type) return IntakeError{IntakeStatus::ColumnType, col + "unknown col_type " + std::to_string(col_type)};
  // Bit and B8 cells are single bytes; wider cells are read as words.
  const uint64_t align = cell_bytes(*type);
  // With one-byte cells the remainder is 0 at every address, so such columns cannot fail here.
  if (reinterpret_cast<uintptr_t>(data) % align != 0)
    return IntakeError{IntakeStatus::Alignment, col + "pointer not aligned to " + std::to_string(align) + " bytes"};
  return std::nullopt;
}

IntakeResult<ColumnTrace> start_witness_trace(uint64_t table_rows) {
  // Zero has no bit set, so an empty table is refused too.
  if (!std::has_single_bit(table_rows))
    return IntakeError{IntakeStatus::Argument, "num_rows must be a non-zero power of two"};
  // create takes the base-2 logarithm, exact for a power of two: 1,024 rows pass 10.
  Result<ColumnTrace> trace = ColumnTrace::create(static_cast<uint64_t>(std::countr_zero(table_rows)));
  if (!trace.ok()) return IntakeError{IntakeStatus::Argument, "ColumnTrace::new: " + trace.error().message()};
  return std::move(trace).value();
}

void append_witness_column(ColumnTrace& trace, uint8_t col_type, const void* data) {
  // Dereferenced without a test, so the code must already have passed check_witness_column.
  const ColumnType type = *column_type_from_code(col_type);
  // The row count was checked against the trace's, so this cannot fail.
  if (!trace.add_column(TraceColumn::borrowed(type, data, trace.num_rows())).ok())
    internal_fault("witness column rejected after its checks passed");
}

IntakeError null_chiplet_columns(size_t index) {
  return {IntakeStatus::Argument, "chiplet_witness[" + std::to_string(index) + "]: columns pointer is null"};
}

}  // namespace detail

}  // namespace morvat::wire
