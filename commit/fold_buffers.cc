/*
 * Manages value buffers cut into equal blocks, allocates typed cell buffers, and checks that mask
 * streams fit their units. A FoldBuffer keeps its data in blocks of stride values, of which the
 * first live ones count. Where live is below stride, compact closes the gaps in place, while
 * live_values and take_live_values hand the same values out as one contiguous vector.
 */
#include "commit/fold_buffers.h"

#include <algorithm>
#include <cstring>

#include "platform/internal_fault.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

constexpr uint64_t kBlock = 4096;

}  // namespace

FoldBuffer FoldBuffer::of(LargeVector<B256> values) {
  FoldBuffer b;
  // A buffer of up to 4096 values is one block; a new buffer has no gaps, so live equals stride.
  b.stride = b.live = std::min<uint64_t>(values.size(), kBlock);
  b.values = std::move(values);
  return b;
}

FoldBuffer FoldBuffer::of(std::span<const B256> values) { return of(LargeVector<B256>(values.begin(), values.end())); }

void FoldBuffer::compact() {
  if (stride == live) return;
  if (stride == 0) internal_fault("FoldBuffer::compact: zero stride");
  // With 4 blocks of stride 4096 and live 1024, block 3 moves from offset 12288 to 3072 and the
  // buffer shrinks to 4096 values.
  const uint64_t blocks = values.size() / stride;
  if (live > stride) internal_fault("FoldBuffer::compact: live part longer than its block");
  // Every block lands at or before its source, so front-to-back moves are safe.
  for (uint64_t i = 1; i < blocks; ++i)
    std::memmove(values.data() + i * live, values.data() + i * stride, live * sizeof(B256));
  if (values.size() >= blocks * live) values.resize(blocks * live);
  // The kept values are now contiguous, so they are cut into full blocks afresh.
  stride = live = std::min<uint64_t>(values.size(), kBlock);
}

std::vector<B256> FoldBuffer::live_values() const {
  std::vector<B256> out;
  // A zero stride would never advance the loop below.
  if (stride == 0) return out;
  for (uint64_t base = 0; base + stride <= values.size(); base += stride)
    out.insert(out.end(), values.begin() + base, values.begin() + base + live);
  return out;
}

LargeVector<B256> FoldBuffer::take_live_values() {
  LargeVector<B256> out;
  if (stride == live) {
    out = std::move(values);
  } else if (stride != 0) {
    const uint64_t blocks = values.size() / stride;
    out.resize(blocks * live);
    // Source and target are separate and each block writes its own range, so the copies may run in
    // any order, unlike the in-place moves in compact.
    par::for_each_index(blocks, [&](size_t blk) {
      std::memcpy(out.data() + blk * live, values.data() + blk * stride, live * sizeof(B256));
    });
  }
  *this = FoldBuffer{};
  return out;
}

UnitBuffer UnitBuffer::unwritten(ColumnType type, uint64_t count) {
  if (type != ColumnType::B32 && type != ColumnType::B64 && type != ColumnType::B128)
    internal_fault("UnitBuffer: cells of B32, B64 or B128 only");
  UnitBuffer b;
  b.type_ = type;
  b.count_ = count;
  const uint64_t width = morvat::cell_bytes(type);
  // Tested by division, since the product count * width could wrap and yield too small an array.
  if (count > SIZE_MAX / width) internal_fault("capacity overflow");
  b.storage_ = LargeArray<uint8_t>(count * width, LargeArray<uint8_t>::kWipeOnRelease);
  return b;
}

UnitBuffer UnitBuffer::zeroed(ColumnType type, uint64_t count) {
  UnitBuffer b = unwritten(type, count);
  // Zeroed in parallel pieces, which also spreads the first-touch page faults.
  uint8_t* p = b.storage_.data();
  par::for_each_chunk(b.storage_.size(), size_t{1} << 20,
                      [&](size_t lo, size_t hi) { std::memset(p + lo, 0, hi - lo); });
  return b;
}

ColumnType unit_cell_type(uint8_t field) {
  switch (field) {
    case kUnitFieldB32:
      return ColumnType::B32;
    case kUnitFieldB64:
      return ColumnType::B64;
    // Field codes other than the two above also map to B128, without an error.
    default:
      return ColumnType::B128;
  }
}

UnitBuffer zeroed_unit_buffer(const MaskStream& stream) {
  return UnitBuffer::zeroed(unit_cell_type(stream.field()), stream.num_cells());
}

Status check_group_streams(const FoldPool& pool, const FoldGroup& group, std::span<const MaskStream* const> streams) {
  if (streams.size() != group.units.size()) return ProverError::invariant("fo08");
  for (size_t k = 0; k < streams.size(); ++k) {
    check_index(group.units[k], pool.params.units.size());
    const FoldUnit& u = pool.params.units[group.units[k]];
    // Stream k must match unit k of the group, so the order of the streams matters. The null test
    // comes first because the calls after it dereference the pointer.
    if (streams[k] == nullptr || streams[k]->num_vars() != u.vars || streams[k]->field() != u.field)
      return ProverError::invariant("fo08");
  }
  return {};
}

std::span<const uint8_t> column_bytes(const TraceColumn& column) { return {column.data(), column.size_bytes()}; }

}  // namespace morvat
