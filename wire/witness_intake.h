#pragma once

// Intake of the caller's witness columns as borrowed ColumnTraces: every
// column is a view of the caller's memory, never copied, never written, never
// freed. Each shape failure has its own status code (the C interface's codes
// 1 to 4) and message.
//
// The readers are templates over the descriptor records, so that this folder
// needs nothing of the C header: the C interface instantiates them with
// morvat_column and morvat_chiplet_witness. A column record has `col_type`,
// `num_rows` and `data`; a chiplet record `columns`, `n_columns`, `num_rows`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "program/column_trace.h"

namespace morvat::wire {

// The C interface's status codes for the failures of intake.
enum class IntakeStatus : int32_t {
  Argument = 1,
  Alignment = 2,
  RowCount = 3,
  ColumnType = 4,
};

struct IntakeError {
  IntakeStatus status;
  std::string message;
  friend bool operator==(const IntakeError&, const IntakeError&) = default;
};

template <class T>
using IntakeResult = Result<T, IntakeError>;

namespace detail {

// The checks of one column, in their order: data, row count, type, alignment.
std::optional<IntakeError> check_witness_column(size_t index, uint8_t col_type, uint64_t num_rows, const void* data,
                                                uint64_t table_rows);
// An empty borrowed trace of table_rows rows.
IntakeResult<ColumnTrace> start_witness_trace(uint64_t table_rows);
void append_witness_column(ColumnTrace& trace, uint8_t col_type, const void* data);
IntakeError null_chiplet_columns(size_t index);

}  // namespace detail

// One table's witness: n_columns records at `columns`, each of exactly
// `num_rows` rows. The first failing column ends the intake.
template <class Column>
IntakeResult<ColumnTrace> ingest_witness(const Column* columns, size_t n_columns, uint64_t num_rows) {
  IntakeResult<ColumnTrace> trace = detail::start_witness_trace(num_rows);
  if (!trace.ok() || n_columns == 0) return trace;
  for (size_t i = 0; i < n_columns; ++i) {
    const Column& c = columns[i];
    if (std::optional<IntakeError> e = detail::check_witness_column(i, c.col_type, c.num_rows, c.data, num_rows))
      return std::move(*e);
    detail::append_witness_column(*trace, c.col_type, c.data);
  }
  return trace;
}

// Every chiplet witness in order, each with its own row count; a null column
// list with columns to read fails first. Traces taken in before a failure are
// released (their views forgotten).
template <class Chiplet>
IntakeResult<std::vector<ColumnTrace>> ingest_chiplet_witnesses(std::span<const Chiplet> chiplets) {
  std::vector<ColumnTrace> traces;
  traces.reserve(chiplets.size());
  for (size_t i = 0; i < chiplets.size(); ++i) {
    const Chiplet& c = chiplets[i];
    if (c.columns == nullptr && c.n_columns != 0) return detail::null_chiplet_columns(i);
    IntakeResult<ColumnTrace> t = ingest_witness(c.columns, c.n_columns, c.num_rows);
    if (!t.ok()) return std::move(t).error();
    traces.push_back(std::move(t).value());
  }
  return traces;
}

}  // namespace morvat::wire
