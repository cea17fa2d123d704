#pragma once

// What the table prover reads of its table's fold-pool record. A table claims
// one value per position of its ring-switch plan, in this order: its virtual
// columns, its zerocheck mask columns, the 128 planes of its bit-plane mask
// (zero knowledge with bit expansion), its LogUp helper planes and its LogUp
// mask columns; a slot whose unit is read one row ahead also claims its
// next-row value.

#include <cstdint>
#include <optional>
#include <span>

#include "commit/fold_pool.h"
#include "program/ring_switch_plan.h"

namespace morvat {

struct TableClaimLayout {
  // One per claim slot: present (the slot also claims its next-row value) and
  // the index of that next-row claim.
  std::span<const PlanNextRowSlot> slots;
  uint64_t next_row_count = 0;
  // The table's own noise columns: its zerocheck mask columns, then the
  // bit-plane mask when there is one.
  uint64_t mask_units = 0;
  uint64_t zerocheck_masks = 0;
  uint64_t logup_masks = 0;
  // The lane field of the unit its mask columns lie in, and of its helper unit.
  uint8_t mask_kind = kUnitFieldB128;
  std::optional<uint8_t> logup_mask_kind;
  UnitRefs claim_refs;
};

// Table t's record; a table or unit index outside the pool is an internal
// fault. The layout views the pool, which must outlive it.
TableClaimLayout table_claim_layout(const FoldPool& pool, uint64_t table);

}  // namespace morvat
