/*
 * Creates, moves and frees the buffers behind a trace's columns. A column starts as a view of
 * caller memory or as a zeroed aligned allocation, and a trace takes it over by move once
 * ownership and row count match. The ownership flag is read at run time, so views and owned
 * buffers share one path through destruction and move assignment. A move empties its source, which
 * keeps an allocation with a single owner.
 */
#include "program/column_trace.h"

#include <cstring>
#include <utility>

namespace morvat {

namespace {

// Dividing the limit avoids forming a product that may already have wrapped: with a 64-bit size_t
// and 16-byte cells, 2^60 cells are refused, as the quotient is 2^60 - 1.
uint64_t buffer_bytes(ColumnType type, uint64_t cells) {
  uint64_t width = cell_bytes(type);
  if (cells > std::numeric_limits<size_t>::max() / width) internal_fault("TraceColumn: buffer size overflows");
  return cells * width;
}

}  // namespace

TraceColumn TraceColumn::borrowed(ColumnType type, const void* data, uint64_t len) {
  // The view is read only; the cast is undone by mutable_data refusing views.
  return TraceColumn(type, len, static_cast<uint8_t*>(const_cast<void*>(data)), len, false);
}

TraceColumn TraceColumn::allocate(ColumnType type, uint64_t len) { return allocate(type, len, len); }

TraceColumn TraceColumn::allocate(ColumnType type, uint64_t len, uint64_t capacity) {
  if (len > capacity) internal_fault("TraceColumn::allocate: row count above capacity");
  uint64_t bytes = buffer_bytes(type, capacity);
  uint8_t* data = nullptr;
  // A capacity of zero keeps the pointer null, which release takes as nothing to free.
  if (bytes != 0) {
    data = static_cast<uint8_t*>(::operator new(bytes, std::align_val_t{kAlignment}));
    std::memset(data, 0, bytes);
  }
  return TraceColumn(type, capacity, data, len, true);
}

// The source keeps its type and ownership flag but loses its buffer, so its destructor frees
// nothing.
TraceColumn::TraceColumn(TraceColumn&& other) noexcept
    : col_type_(other.col_type_),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      owned_(other.owned_) {}

TraceColumn& TraceColumn::operator=(TraceColumn&& other) noexcept {
  if (this != &other) {
    // The old buffer must go first, while capacity_ and col_type_ still describe it.
    release();
    col_type_ = other.col_type_;
    capacity_ = std::exchange(other.capacity_, 0);
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
    owned_ = other.owned_;
  }
  return *this;
}

uint8_t* TraceColumn::mutable_data() {
  if (!owned_) internal_fault("TraceColumn::mutable_data on a borrowed column");
  return data_;
}

void TraceColumn::release() {
  // The size comes from the capacity, as in allocate: 4 rows in a B32 buffer of capacity 8 give 32
  // bytes. Clearing the pointer afterwards makes a second release harmless.
  if (owned_ && data_ != nullptr) free_wiped(data_, capacity_ * cell_bytes(col_type_), std::align_val_t{kAlignment});
  data_ = nullptr;
  capacity_ = 0;
  len_ = 0;
}

Result<ColumnTrace> ColumnTrace::make(uint64_t num_vars, bool owned) {
  // The larger limit is judged first, so 2^32 reports "num_vars too large".
  if (num_vars >= (uint64_t{1} << 32)) return ProverError(TraceError::invalid_parameters("num_vars too large"));
  // Values from 64 up to 2^32 - 1 end here; 63 passes.
  if (num_vars > kMaxNumVars) return ProverError(TraceError::invalid_parameters("num_rows overflow"));
  return ColumnTrace(num_vars, owned);
}

Result<ColumnTrace> ColumnTrace::create(uint64_t num_vars) { return make(num_vars, false); }

Result<ColumnTrace> ColumnTrace::create_owned(uint64_t num_vars) { return make(num_vars, true); }

ColumnTrace::ColumnTrace(ColumnTrace&& other) noexcept
    : columns_(std::move(other.columns_)), num_vars_(other.num_vars_), owned_(other.owned_) {}

ColumnTrace& ColumnTrace::operator=(ColumnTrace&& other) noexcept {
  if (this != &other) {
    release();
    columns_ = std::move(other.columns_);
    num_vars_ = other.num_vars_;
    owned_ = other.owned_;
  }
  return *this;
}

Status ColumnTrace::add_column(TraceColumn column) {
  if (column.owned() != owned_) internal_fault("ColumnTrace::add_column: column ownership differs from the trace's");
  // These bounds come before num_rows, whose 64-bit shift is undefined from 64 variables up.
  if (num_vars_ >= (uint64_t{1} << 32)) return ProverError(TraceError::invalid_parameters("num_vars too large"));
  if (num_vars_ > kMaxNumVars) return ProverError(TraceError::invalid_parameters("num_rows overflow"));
  uint64_t rows = num_rows();
  if (column.len() != rows) return ProverError(TraceError::column_length_mismatch(rows, column.len()));
  columns_.push_back(std::move(column));
  return {};
}

void ColumnTrace::release() {
  // Releasing in a loop fixes the front-to-back order; the destructors run by clear then find null
  // pointers.
  for (TraceColumn& c : columns_) c.release();
  columns_.clear();
  // Swapping out the storage frees it now, through the allocator's wipe.
  decltype(columns_) empty(columns_.get_allocator());
  // clear alone may keep the storage; after the swap it belongs to the local, which frees it on
  // return.
  empty.swap(columns_);
}

}  // namespace morvat
