#pragma once

// Buffers and small helpers of the fold commitment: the blocked vector the
// fold prover halves in place, the typed cell buffer of one unit, the lookup
// of its streams, and the byte view of a trace column.

#include <cstdint>
#include <span>
#include <vector>

#include "commit/fold_pool.h"
#include "commit/large_array.h"
#include "commit/mask_stream.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/column_trace.h"

namespace morvat {

// Values cut into blocks of `stride` whose first `live` entries are in use.
// A fold halves every block in place (the folded half stays at the block's
// start), so no block ever reads another; compaction moves the live parts
// together once they are small.
struct FoldBuffer {
  LargeVector<B256> values;
  uint64_t stride = 0;
  uint64_t live = 0;

  // A buffer of the values in blocks of min(size, 4096).
  static FoldBuffer of(LargeVector<B256> values);
  static FoldBuffer of(std::span<const B256> values);
  // Moves the live part of every block behind the previous one and re-blocks
  // at min(length, 4096); nothing when stride == live. A zero stride is an
  // internal fault.
  void compact();
  // Live values in order (for the final layer and tests).
  std::vector<B256> live_values() const;
  // The live values as one compact vector, copied in parallel when the
  // blocks are not compact; the buffer is left empty.
  LargeVector<B256> take_live_values();
  uint64_t live_count() const { return stride == 0 ? 0 : values.size() / stride * live; }
};

// A unit's cells of its codeword field: B32 (4-byte), B64 or B128 cells.
// The cells hold trace and mask material, so the storage is wiped before it
// is freed.
class UnitBuffer {
 public:
  UnitBuffer() = default;
  // count zero cells of the type (B32, B64 or B128), zeroed on the pool.
  static UnitBuffer zeroed(ColumnType type, uint64_t count);
  // count cells of the type left as the allocator hands them over: for a
  // caller that writes every cell before it reads any.
  static UnitBuffer unwritten(ColumnType type, uint64_t count);

  ColumnType type() const { return type_; }
  uint64_t size() const { return count_; }
  uint64_t cell_bytes() const { return morvat::cell_bytes(type_); }
  std::span<uint8_t> bytes() { return {storage_.data(), storage_.size()}; }
  std::span<const uint8_t> bytes() const { return {storage_.data(), storage_.size()}; }
  // The cells; the wrong width is an internal fault.
  template <class F>
  std::span<F> cells();
  template <class F>
  std::span<const F> cells() const;

 private:
  ColumnType type_ = ColumnType::B32;
  uint64_t count_ = 0;
  LargeArray<uint8_t> storage_;
};

// The ColumnType of a codeword field code.
ColumnType unit_cell_type(uint8_t field);

// 2^(log_rows + log_columns) zero cells of the stream's field.
UnitBuffer zeroed_unit_buffer(const MaskStream& stream);

// Invariant "fo08" unless the streams are one per unit of the group, each of
// the unit's variables and field.
Status check_group_streams(const FoldPool& pool, const FoldGroup& group, std::span<const MaskStream* const> streams);

// The bytes of a trace column: rows times its cell bytes.
std::span<const uint8_t> column_bytes(const TraceColumn& column);

template <class F>
std::span<F> UnitBuffer::cells() {
  if (sizeof(F) != cell_bytes()) internal_fault("UnitBuffer: cells read at another width");
  return {reinterpret_cast<F*>(storage_.data()), count_};
}
template <class F>
std::span<const F> UnitBuffer::cells() const {
  if (sizeof(F) != cell_bytes()) internal_fault("UnitBuffer: cells read at another width");
  return {reinterpret_cast<const F*>(storage_.data()), count_};
}

}  // namespace morvat
