#pragma once

// The records of a table's VirtualExpander: the map from physical columns to
// the virtual columns its constraints read. This header holds the model (the
// expander's fields and its entries) and the entry-list record that the
// table-shape checks and the ring-switch plan read; the builder steps and the
// expansion into column sources are built on top of it.

#include <cstdint>
#include <optional>
#include <vector>

#include "program/column_type.h"
#include "program/prover_error.h"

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
  // The first failing builder step's error; always empty once finished.
  std::optional<ProverError> pending_error;
  std::vector<ExpansionEntry> entries;
  std::vector<ColumnType> virtual_layout;
  uint64_t num_virtual = 0;
  // Physical columns declared so far, the next fresh column's number.
  uint64_t num_physical = 0;
  // Bytes of one physical row so far.
  uint64_t row_bytes = 0;
};

}  // namespace morvat
