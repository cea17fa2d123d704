#pragma once

// One table's trace: columns of one ColumnType each, 2^num_vars rows. A trace
// either owns its buffers (decoded bundle traces) or borrows the caller's
// witness memory. Owned buffers, and the owned trace's column list, are wiped
// with writes the compiler may not remove before they go back to the heap; a
// borrowed trace never writes to or frees caller memory.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "platform/internal_fault.h"
#include "platform/prover_error.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "program/column_type.h"

namespace morvat {

// One column: its type, the cells its buffer can hold, the buffer and its row
// count. An owned column frees its buffer (wiped) when released; a borrowed
// view of caller memory has capacity == len and frees nothing.
class TraceColumn {
 public:
  // Buffers are aligned for the widest vector loads of the kernels.
  static constexpr size_t kAlignment = 64;

  // A view of `len` caller cells at `data`; never written, never freed.
  static TraceColumn borrowed(ColumnType type, const void* data, uint64_t len);
  // A zeroed library-owned buffer of `capacity` cells holding `len` rows.
  static TraceColumn allocate(ColumnType type, uint64_t len);
  static TraceColumn allocate(ColumnType type, uint64_t len, uint64_t capacity);

  TraceColumn(TraceColumn&& other) noexcept;
  TraceColumn& operator=(TraceColumn&& other) noexcept;
  TraceColumn(const TraceColumn&) = delete;
  TraceColumn& operator=(const TraceColumn&) = delete;
  ~TraceColumn() { release(); }

  ColumnType col_type() const { return col_type_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t len() const { return len_; }
  bool owned() const { return owned_; }
  const uint8_t* data() const { return data_; }
  // Writable cells of an owned column; an internal fault for a borrowed view.
  uint8_t* mutable_data();
  uint64_t size_bytes() const { return len_ * cell_bytes(col_type_); }

  // The cells as values of the cell width (uint8_t for Bit and B8 ... B128 as
  // two-word structs); the width must match the column's.
  template <class Cell>
  std::span<const Cell> cells() const {
    if (sizeof(Cell) != cell_bytes(col_type_)) internal_fault("TraceColumn::cells: cell width differs from the column's");
    return {reinterpret_cast<const Cell*>(data_), static_cast<size_t>(len_)};
  }

  // Wipes and frees an owned buffer (its whole capacity); lets a view go
  // untouched.
  void release();

 private:
  TraceColumn(ColumnType type, uint64_t capacity, uint8_t* data, uint64_t len, bool owned)
      : col_type_(type), capacity_(capacity), data_(data), len_(len), owned_(owned) {}

  ColumnType col_type_;
  uint64_t capacity_;
  uint8_t* data_;
  uint64_t len_;
  bool owned_;
};

class ColumnTrace {
 public:
  static constexpr uint64_t kMaxNumVars = 63;

  // An empty trace for 2^num_vars rows that borrows its columns.
  static Result<ColumnTrace> create(uint64_t num_vars);
  // The same for library-owned columns.
  static Result<ColumnTrace> create_owned(uint64_t num_vars);

  ColumnTrace(ColumnTrace&& other) noexcept;
  ColumnTrace& operator=(ColumnTrace&& other) noexcept;
  ColumnTrace(const ColumnTrace&) = delete;
  ColumnTrace& operator=(const ColumnTrace&) = delete;
  ~ColumnTrace() { release(); }

  // Appends a column of exactly 2^num_vars rows; on failure the column is
  // released. The column's ownership must match the trace's (internal fault).
  Status add_column(TraceColumn column);

  std::span<const TraceColumn> columns() const { return {columns_.data(), columns_.size()}; }
  std::span<TraceColumn> columns() { return {columns_.data(), columns_.size()}; }
  size_t num_columns() const { return columns_.size(); }
  const TraceColumn& column(size_t i) const {
    check_index(i, columns_.size());
    return columns_[i];
  }
  uint64_t num_vars() const { return num_vars_; }
  uint64_t num_rows() const { return uint64_t{1} << num_vars_; }
  bool owned() const { return owned_; }

 private:
  ColumnTrace(uint64_t num_vars, bool owned) : num_vars_(num_vars), owned_(owned) {}

  static Result<ColumnTrace> make(uint64_t num_vars, bool owned);
  // Owned: every column wiped and freed in order, then the list wiped and freed.
  void release();

  // Wiped on release for owned and borrowed traces alike: it is small.
  WipingVector<TraceColumn> columns_;
  uint64_t num_vars_;
  bool owned_;
};

}  // namespace morvat
