#pragma once

// A table's VirtualExpander: the map from the physical columns it commits to
// the virtual columns its constraints read. An ordered list of entries, each
// turning a run of physical columns into virtual columns one for one
// (PassThrough, ControlBits) or one Bit column per bit of a packed column
// (ExpandBits); reused entries re-read columns an earlier fresh entry
// declared, so one packed column can be seen both whole and bit by bit.
//
// The builder is value-passing: each step takes the expander and returns it,
// the first failing step's error stays in `status`, and `finish`
// returns that error or the expander. Later steps never replace it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/prover_error.h"
#include "platform/result.h"
#include "program/column_trace.h"
#include "program/column_type.h"
#include "program/poly_variant.h"

namespace morvat {

enum class ExpansionKind : uint8_t {
  ExpandBits = 0,
  PassThrough = 1,
  ControlBits = 2,
};

struct ExpansionEntry {
  ExpansionKind kind;
  // Storage of the covered physical columns; Bit for ControlBits.
  ColumnType storage;
  uint64_t count;
  uint64_t phy_col_start;
  // Offset of the first covered column within a physical row.
  uint64_t byte_offset;
  // Re-reads columns that an earlier fresh entry declared.
  bool reuse;
  friend bool operator==(const ExpansionEntry&, const ExpansionEntry&) = default;
};

// Kinds of the entry list, which are the bundle's codes.
enum class EntryListKind : uint8_t {
  ExpandBits = 0,
  PassThrough = 1,
  ControlBits = 2,
  ReusedPassThrough = 3,
  ReusedExpandBits = 4,
};

// One record of VirtualExpander::entry_list: fresh kinds carry their count in
// start_or_count, reused kinds their first physical column.
struct ExpanderEntryRecord {
  EntryListKind kind;
  ColumnType storage;  // not meaningful for ControlBits
  uint64_t start_or_count;
  uint64_t count;

  bool is_reuse() const { return kind == EntryListKind::ReusedPassThrough || kind == EntryListKind::ReusedExpandBits; }
  bool expands_bits() const { return kind == EntryListKind::ExpandBits || kind == EntryListKind::ReusedExpandBits; }
  friend bool operator==(const ExpanderEntryRecord&, const ExpanderEntryRecord&) = default;
};

struct VirtualExpander {
  // Counts arrive from bundle fields before anything else checks them, and
  // the layout grows by one entry per virtual column: a step that would pass
  // either limit records an error instead. The physical limit is the C
  // interface's bound on a witness's columns, the virtual one 64 bits of each.
  static constexpr uint64_t kMaxPhysicalColumns = uint64_t{1} << 16;
  static constexpr uint64_t kMaxVirtualColumns = kMaxPhysicalColumns * 64;

  // The first failing builder step's error; always success once finished.
  Status status;
  std::vector<ExpansionEntry> entries;
  std::vector<ColumnType> virtual_layout;
  uint64_t num_virtual = 0;
  // Physical columns declared so far, the next fresh column's number.
  uint64_t num_physical = 0;
  // Bytes of one physical row so far.
  uint64_t row_bytes = 0;

  // Builder steps; `count` is a number of physical columns. Each works on a
  // copy of an lvalue expander and in place on an rvalue one.
  //
  // count columns of a packed storage (B8 .. B64), each seen as bits(storage)
  // Bit columns in coordinate order.
  VirtualExpander expand_bits(uint64_t count, ColumnType storage) const&;
  VirtualExpander expand_bits(uint64_t count, ColumnType storage) &&;
  // count Bit columns seen as Bit columns.
  VirtualExpander control_bits(uint64_t count) const&;
  VirtualExpander control_bits(uint64_t count) &&;
  // count columns of any type seen as themselves.
  VirtualExpander pass_through(uint64_t count, ColumnType storage) const&;
  VirtualExpander pass_through(uint64_t count, ColumnType storage) &&;
  // Declared columns [start, start + count), inside one fresh entry, seen
  // again bit by bit (the entry's storage must be packed) or whole.
  VirtualExpander reuse_expand_bits(uint64_t phy_col_start, uint64_t count) const&;
  VirtualExpander reuse_expand_bits(uint64_t phy_col_start, uint64_t count) &&;
  VirtualExpander reuse_pass_through(uint64_t phy_col_start, uint64_t count) const&;
  VirtualExpander reuse_pass_through(uint64_t phy_col_start, uint64_t count) &&;

  // The recorded error (entries and layout discarded) or the expander.
  Result<VirtualExpander> finish() &&;
  Result<VirtualExpander> finish() const&;

  // One record per entry, in order.
  std::vector<ExpanderEntryRecord> entry_list() const;

  // The column sources of a trace, one per virtual column: a Column view per
  // passed-through column, bits(S) PackedBit views (bit 0 first) per expanded
  // column. Errors (component "virtual_expand") name the first missing or
  // mistyped physical column. The sources borrow the trace's buffers.
  Result<std::vector<PolyVariant>> expand(std::span<const TraceColumn> columns) const;

 private:
  void step_expand_bits(uint64_t count, ColumnType storage);
  void step_control_bits(uint64_t count);
  void step_pass_through(uint64_t count, ColumnType storage);
  void step_reuse(uint64_t phy_col_start, uint64_t count, bool bits);
  // Appends a fresh entry over the next `count` physical columns.
  void step_fresh(ExpansionKind kind, ColumnType storage, uint64_t count, ColumnType virtual_type,
                  uint64_t virtual_count);
  void record(ProverError error);
  // False (with the error recorded) when the step would pass a column limit.
  bool within_limits(uint64_t physical, uint64_t count, uint64_t bits_per_column);
  void add_virtual(ColumnType type, uint64_t count);
};

// One Column view per trace column, in order, of the column's own type: the
// column sources of a table without an expander.
std::vector<PolyVariant> check_trace_width(std::span<const TraceColumn> columns);

}  // namespace morvat
