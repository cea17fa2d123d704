#pragma once

// How one table's virtual columns fall into committed units (claimed
// polynomials), how narrow columns are packed side by side into 128-bit packed
// columns, which noise and LogUp helper polynomials are added, and which packed
// column answers each claim. `create` (packing off) serves the table-shape
// checks and the pipeline; the fold-pool layout rebuilds with packing on.
// The plan is a layout of the program's own columns, and the table shape
// checks build one, so it lives with the program model; ring switching itself
// reads it from above.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/prover_error.h"
#include "platform/result.h"
#include "program/column_type.h"
#include "program/virtual_expander.h"

namespace morvat {

// One committed unit; positions number the virtual columns it covers by the
// builder's running counter (noise and helper units take positions past them).
struct PlanUnit {
  std::vector<uint64_t> positions;
  uint8_t next_row = 0;  // 1: the unit needs a next-row claim
  // The column's own type, Bit for expanded bits, B128 for a whole-column copy
  // or a noise or helper polynomial.
  ColumnType type = ColumnType::B128;
  friend bool operator==(const PlanUnit&, const PlanUnit&) = default;
};

// What a unit was made from: a trace column (physical index, noise columns
// from Q on) or a helper polynomial (helper index).
struct PlanUnitSource {
  enum class Kind : uint8_t { Trace = 0, Helper = 1 };
  Kind kind;
  uint64_t index;
  friend bool operator==(const PlanUnitSource&, const PlanUnitSource&) = default;
};

struct PlanNextRowSlot {
  uint64_t present;  // 0 or 1
  uint64_t index;    // numbering of the present slots in position order
  friend bool operator==(const PlanNextRowSlot&, const PlanNextRowSlot&) = default;
};

struct PlanClaimSlot {
  static constexpr uint64_t kPackedColumn = 0;  // value: index into packed_units
  static constexpr uint64_t kHelper = 1;        // value: helper index
  static constexpr uint64_t kSharedWhole = 2;   // value: physical column whose packed column is shared
  uint64_t tag;
  uint64_t value;
  friend bool operator==(const PlanClaimSlot&, const PlanClaimSlot&) = default;
};

struct PackedPiece {
  uint64_t column;  // physical index; Q .. Q+N-1 are the noise columns
  uint64_t bit_offset;
  friend bool operator==(const PackedPiece&, const PackedPiece&) = default;
};

// A column both copied whole and packed with others.
struct WholeLink {
  uint64_t whole_unit;
  uint64_t packing_unit;
  uint64_t bit_offset;
  uint64_t width;
  friend bool operator==(const WholeLink&, const WholeLink&) = default;
};

struct RingSwitchPlan {
  std::vector<PlanUnit> units;
  // One per physical column, max(type, B32), then N times B128 (noise columns).
  std::vector<ColumnType> column_types;
  std::vector<ColumnType> column_layout;
  std::optional<std::vector<ExpanderEntryRecord>> expander_entries;
  std::vector<uint8_t> cell_marks;
  // One per position.
  std::vector<PlanNextRowSlot> next_row_slots;
  // One per unit, in unit order.
  std::vector<PlanClaimSlot> claim_slots;
  std::vector<std::vector<PackedPiece>> packed_units;
  std::vector<WholeLink> whole_links;

  uint64_t num_units = 0;
  uint64_t noise_columns = 0;         // N
  uint64_t helper_polys = 0;          // H, the extra B128 helper columns
  uint64_t helper_noise_columns = 0;  // O
  uint64_t num_next_row_slots = 0;    // present ones
  uint64_t zk = 0;
  uint64_t num_positions = 0;
  bool expands_bits = false;  // some physical column is expanded into bits

  // The builder's source record of each unit, in unit order.
  std::vector<PlanUnitSource> unit_sources;
  // Whether packing was on when the plan was built.
  bool packing = false;

  // The plan's one-byte flag: some per-column bit-expansion count is non-zero.
  uint8_t plan_flag() const { return expands_bits ? 1 : 0; }

  // `entries` absent: every physical column is passed through. cell_marks has
  // one byte per virtual column, bit 0 set for a next-row read.
  static Result<RingSwitchPlan> build(std::span<const ColumnType> column_layout,
                                      const std::optional<std::vector<ExpanderEntryRecord>>& entries, uint64_t zk,
                                      uint64_t helper_polys, std::span<const uint8_t> cell_marks, bool packing);
  // `build` with packing off.
  static Result<RingSwitchPlan> create(std::span<const ColumnType> column_layout,
                                       const std::optional<std::vector<ExpanderEntryRecord>>& entries, uint64_t zk,
                                       uint64_t helper_polys, std::span<const uint8_t> cell_marks) {
    return build(column_layout, entries, zk, helper_polys, cell_marks, false);
  }
};

// Bytes of one committed row: the cell widths of the plan's column types plus
// 16 for each extra B128 (LogUp helper) column.
uint64_t row_bytes(const RingSwitchPlan& plan);

// True when some unit of the plan holds values other than B128.
bool has_narrow_columns(const RingSwitchPlan& plan);

}  // namespace morvat
