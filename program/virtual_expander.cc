/*
 * Builds the ordered entries that map physical columns to virtual ones, then applies them to a
 * trace. The public builder calls forward to private steps, which check the limits, append an
 * entry and advance the running counts; once an error is recorded, later steps do nothing. Fresh
 * steps advance the physical column count and the row size, while reuse steps add only virtual
 * columns over ranges already declared. expand walks the finished entries in the same order, so
 * its sources line up with virtual_layout.
 */
#include "program/virtual_expander.h"

#include <utility>

#include "platform/internal_fault.h"
#include "platform/result.h"

namespace morvat {

namespace {

constexpr const char* kComponent = "virtual_expand";
constexpr const char* kExpandBitsStorage = "ExpandBits requires B8/B16/B32/B64";

const char* pass_through_mismatch(ColumnType t) {
  switch (t) {
    case ColumnType::Bit: return "PassThrough Bit: column type mismatch";
    case ColumnType::B8: return "PassThrough B8: column type mismatch";
    case ColumnType::B16: return "PassThrough B16: column type mismatch";
    case ColumnType::B32: return "PassThrough B32: column type mismatch";
    case ColumnType::B64: return "PassThrough B64: column type mismatch";
    case ColumnType::B128: return "PassThrough B128: column type mismatch";
  }
  return "PassThrough B128: column type mismatch";
}

const char* expand_bits_mismatch(ColumnType t) {
  switch (t) {
    case ColumnType::B8: return "ExpandBits B8: column type mismatch";
    case ColumnType::B16: return "ExpandBits B16: column type mismatch";
    case ColumnType::B32: return "ExpandBits B32: column type mismatch";
    // expand calls this only after is_packed_type has accepted the storage, so the default stands
    // for B64.
    default: return "ExpandBits B64: column type mismatch";
  }
}

// a + b, or an internal fault: counts come from u32 wire fields or from the
// built-in chiplets, so a wrap is a broken invariant, not an input error.
uint64_t checked_add(uint64_t a, uint64_t b) {
  // Compared by subtraction because a + b itself could wrap before it was tested.
  if (b > UINT64_MAX - a) internal_fault("VirtualExpander: column count overflows");
  return a + b;
}

uint64_t checked_mul(uint64_t a, uint64_t b) {
  // The zero test keeps the division defined; a product with zero cannot overflow.
  if (a != 0 && b > UINT64_MAX / a) internal_fault("VirtualExpander: column count overflows");
  return a * b;
}

}  // namespace

void VirtualExpander::record(ProverError error) {
  if (status.ok()) status = error;
}

// The counts never pass the limits, and count is refused before it is
// multiplied, so nothing here can wrap.
bool VirtualExpander::within_limits(uint64_t physical, uint64_t count, uint64_t bits_per_column) {
  // Reaching a limit exactly is allowed. With 4194240 virtual columns declared, 64 remain:
  // expanding one B64 column fits, expanding two needs 128 and is refused. The order of the tests
  // matters, since count has to be bounded before the multiplication.
  const bool ok = count <= kMaxVirtualColumns && physical <= kMaxPhysicalColumns - num_physical &&
                  count * bits_per_column <= kMaxVirtualColumns - num_virtual;
  if (!ok)
    record(ProverError::protocol(kComponent, "expansion exceeds 65536 physical or 4194304 virtual columns"));
  return ok;
}

void VirtualExpander::add_virtual(ColumnType type, uint64_t count) {
  // Summed before the insert so that an overflow faults before the layout grows. The layout's
  // length and num_virtual must stay equal.
  const uint64_t total = checked_add(num_virtual, count);
  virtual_layout.insert(virtual_layout.end(), static_cast<size_t>(count), type);
  num_virtual = total;
}

void VirtualExpander::step_fresh(ExpansionKind kind, ColumnType storage, uint64_t count, ColumnType virtual_type,
                                 uint64_t virtual_count) {
  const uint64_t bytes = checked_mul(count, cell_bytes(storage));
  // The entry takes num_physical and row_bytes as its start, so it must be appended before they
  // advance. After three columns with 4-byte cells, the next entry starts at column 3 and byte
  // offset 12.
  entries.push_back({kind, storage, count, num_physical, row_bytes, false});
  add_virtual(virtual_type, virtual_count);
  num_physical = checked_add(num_physical, count);
  row_bytes = checked_add(row_bytes, bytes);
}

void VirtualExpander::step_expand_bits(uint64_t count, ColumnType storage) {
  if (!status.ok()) return;
  // The storage is tested first because the limit check below needs its bit width.
  if (!is_packed_type(storage)) {
    record(ProverError::protocol(kComponent, kExpandBitsStorage));
    return;
  }
  if (!within_limits(count, count, packed_bits(storage))) return;
  step_fresh(ExpansionKind::ExpandBits, storage, count, ColumnType::Bit, checked_mul(count, packed_bits(storage)));
}

void VirtualExpander::step_pass_through(uint64_t count, ColumnType storage) {
  if (!status.ok()) return;
  if (!within_limits(count, count, 1)) return;
  step_fresh(ExpansionKind::PassThrough, storage, count, storage, count);
}

void VirtualExpander::step_control_bits(uint64_t count) {
  if (!status.ok()) return;
  if (!within_limits(count, count, 1)) return;
  step_fresh(ExpansionKind::ControlBits, ColumnType::Bit, count, ColumnType::Bit, count);
}

void VirtualExpander::step_reuse(uint64_t start, uint64_t count, bool bits) {
  if (!status.ok()) return;
  // Subtracting from num_physical avoids a wrap for huge arguments, and once this passes, start +
  // count in the search below cannot wrap either.
  if (start > num_physical || count > num_physical - start) {
    record(ProverError::protocol(kComponent, bits ? "reuse_expand_bits: range exceeds declared physical columns"
                                                  : "reuse_pass_through: range exceeds declared physical columns"));
    return;
  }
  // The fresh entries tile the physical columns in entry order; find the one
  // that holds the whole requested range (a range over two is refused).
  const ExpansionEntry* source = nullptr;
  uint64_t d = 0;
  for (const ExpansionEntry& e : entries) {
    // Reused entries repeat columns already counted, so they must not advance d; for a fresh entry
    // appended by the steps, phy_col_start equals d.
    if (e.reuse || e.phy_col_start != d) continue;
    // With fresh entries of 3 and 4 columns, start 4 and count 2 match the second entry, as 4 >= 3
    // and 6 <= 7. Start 2 and count 2 match neither, because the range crosses the boundary at 3.
    // An empty range on a boundary takes the earlier entry.
    if (start >= d && start + count <= d + e.count) {
      source = &e;
      break;
    }
    d += e.count;
  }
  if (source == nullptr) {
    record(ProverError::protocol(kComponent, "reuse: source columns not found in any single fresh entry"));
    return;
  }
  // ControlBits entries hold Bit columns.
  const ColumnType storage = source->kind == ExpansionKind::ControlBits ? ColumnType::Bit : source->storage;
  if (bits && !is_packed_type(storage)) {
    record(ProverError::protocol(kComponent, kExpandBitsStorage));
    return;
  }
  // No physical columns are added, so only the virtual limit can refuse a reuse.
  if (!within_limits(0, count, bits ? packed_bits(storage) : 1)) return;
  // Found from the source entry rather than row_bytes, which is already past it: one column into
  // an entry at offset 12 with 4-byte cells gives 16.
  const uint64_t byte_offset = source->byte_offset + (start - d) * cell_bytes(storage);
  if (bits) {
    entries.push_back({ExpansionKind::ExpandBits, storage, count, start, byte_offset, true});
    add_virtual(ColumnType::Bit, checked_mul(count, packed_bits(storage)));
  } else {
    entries.push_back({ExpansionKind::PassThrough, storage, count, start, byte_offset, true});
    add_virtual(storage, count);
  }
}

// In each pair of overloads the const& form copies the expander and calls the && form on that
// temporary, leaving the original unchanged. The && form moves its own object into the result, so
// a caller must go on with the returned value.
VirtualExpander VirtualExpander::expand_bits(uint64_t count, ColumnType storage) const& {
  return VirtualExpander(*this).expand_bits(count, storage);
}
VirtualExpander VirtualExpander::expand_bits(uint64_t count, ColumnType storage) && {
  step_expand_bits(count, storage);
  return std::move(*this);
}
VirtualExpander VirtualExpander::control_bits(uint64_t count) const& {
  return VirtualExpander(*this).control_bits(count);
}
VirtualExpander VirtualExpander::control_bits(uint64_t count) && {
  step_control_bits(count);
  return std::move(*this);
}
VirtualExpander VirtualExpander::pass_through(uint64_t count, ColumnType storage) const& {
  return VirtualExpander(*this).pass_through(count, storage);
}
VirtualExpander VirtualExpander::pass_through(uint64_t count, ColumnType storage) && {
  step_pass_through(count, storage);
  return std::move(*this);
}
VirtualExpander VirtualExpander::reuse_expand_bits(uint64_t phy_col_start, uint64_t count) const& {
  return VirtualExpander(*this).reuse_expand_bits(phy_col_start, count);
}
VirtualExpander VirtualExpander::reuse_expand_bits(uint64_t phy_col_start, uint64_t count) && {
  step_reuse(phy_col_start, count, true);
  return std::move(*this);
}
VirtualExpander VirtualExpander::reuse_pass_through(uint64_t phy_col_start, uint64_t count) const& {
  return VirtualExpander(*this).reuse_pass_through(phy_col_start, count);
}
VirtualExpander VirtualExpander::reuse_pass_through(uint64_t phy_col_start, uint64_t count) && {
  step_reuse(phy_col_start, count, false);
  return std::move(*this);
}

Result<VirtualExpander> VirtualExpander::finish() && {
  if (!status.ok()) return status.error();
  return std::move(*this);
}
Result<VirtualExpander> VirtualExpander::finish() const& { return VirtualExpander(*this).finish(); }

std::vector<ExpanderEntryRecord> VirtualExpander::entry_list() const {
  std::vector<ExpanderEntryRecord> out;
  out.reserve(entries.size());
  for (const ExpansionEntry& e : entries) {
    // The count fills both number fields here, and a reused entry then overwrites the first: a
    // fresh run of 5 gives 5 and 5, a reuse of 2 columns from column 3 gives 3 and 2.
    ExpanderEntryRecord r{EntryListKind::PassThrough, e.storage, e.count, e.count};
    switch (e.kind) {
      case ExpansionKind::ExpandBits:
        r.kind = e.reuse ? EntryListKind::ReusedExpandBits : EntryListKind::ExpandBits;
        break;
      case ExpansionKind::PassThrough:
        r.kind = e.reuse ? EntryListKind::ReusedPassThrough : EntryListKind::PassThrough;
        break;
      case ExpansionKind::ControlBits:
        r.kind = EntryListKind::ControlBits;
        break;
    }
    if (e.reuse) r.start_or_count = e.phy_col_start;
    out.push_back(r);
  }
  return out;
}

Result<std::vector<PolyVariant>> VirtualExpander::expand(std::span<const TraceColumn> columns) const {
  std::vector<PolyVariant> sources;
  sources.reserve(static_cast<size_t>(num_virtual));
  const uint64_t n = columns.size();
  for (const ExpansionEntry& e : entries) {
    // Zero when the entry starts past the trace, where the subtraction would wrap. With 5 trace
    // columns and a start of 3, two are available, so the third lookup reports a missing column.
    const uint64_t available = e.phy_col_start < n ? n - e.phy_col_start : 0;
    switch (e.kind) {
      case ExpansionKind::PassThrough:
        for (uint64_t i = 0; i < e.count; ++i) {
          if (i >= available) return ProverError::protocol(kComponent, "missing physical column for PassThrough");
          const TraceColumn& c = columns[e.phy_col_start + i];
          if (c.col_type() != e.storage) return ProverError::protocol(kComponent, pass_through_mismatch(e.storage));
          sources.push_back(PolyVariant::column(e.storage, c.data(), c.len()));
        }
        break;
      case ExpansionKind::ControlBits:
        for (uint64_t i = 0; i < e.count; ++i) {
          if (i >= available) return ProverError::protocol(kComponent, "missing physical column for ControlBits");
          const TraceColumn& c = columns[e.phy_col_start + i];
          if (c.col_type() != ColumnType::Bit) return ProverError::protocol(kComponent, "control column must be Bit");
          sources.push_back(PolyVariant::column(ColumnType::Bit, c.data(), c.len()));
        }
        break;
      case ExpansionKind::ExpandBits: {
        // Repeated here because entries is a public member and need not have been filled by the
        // builder steps.
        if (!is_packed_type(e.storage)) return ProverError::protocol(kComponent, kExpandBitsStorage);
        const uint32_t bits = static_cast<uint32_t>(packed_bits(e.storage));
        for (uint64_t l = 0; l < e.count; ++l) {
          if (l >= available) return ProverError::protocol(kComponent, "missing physical column for ExpandBits");
          const TraceColumn& c = columns[e.phy_col_start + l];
          if (c.col_type() != e.storage) return ProverError::protocol(kComponent, expand_bits_mismatch(e.storage));
          // The views of one column share its buffer and differ only in the bit number. Two B8
          // columns give 16 sources, with bit m of column l at position 8 * l + m within the
          // entry.
          for (uint32_t m = 0; m < bits; ++m) sources.push_back(PolyVariant::packed_bit(e.storage, m, c.data(), c.len()));
        }
        break;
      }
    }
  }
  return sources;
}

// Takes the type from the column itself, so no mismatch can arise and no error is returned. The
// views use the trace's buffers, which must outlive them.
std::vector<PolyVariant> check_trace_width(std::span<const TraceColumn> columns) {
  std::vector<PolyVariant> sources;
  sources.reserve(columns.size());
  for (const TraceColumn& c : columns) sources.push_back(PolyVariant::column(c.col_type(), c.data(), c.len()));
  return sources;
}

}  // namespace morvat
