/*
 * Turns a ring-switch plan into the slot lists that table_affine_rows later reads: which claim
 * slots also ship a next-row claim, and where the bits of each packed column lie.
 */
#include "commit/outer/proved_table.h"

#include "platform/internal_fault.h"

namespace morvat {

std::vector<NextRowSlot> table_next_row_slots(const RingSwitchPlan& plan) {
  std::vector<NextRowSlot> out;
  out.reserve(plan.next_row_slots.size());
  for (const PlanNextRowSlot& s : plan.next_row_slots)
    out.push_back(s.present != 0 ? NextRowSlot(s.index) : std::nullopt);
  return out;
}

std::vector<PackingEntry> table_packing_entries(const RingSwitchPlan& plan) {
  std::vector<PackingEntry> out;
  out.reserve(plan.whole_links.size());
  for (const WholeLink& link : plan.whole_links) {
    check_index(link.whole_unit, plan.units.size());
    check_index(link.packing_unit, plan.units.size());
    const PlanUnit& whole = plan.units[link.whole_unit];
    const PlanUnit& packed = plan.units[link.packing_unit];
    check_index(0, whole.positions.size());
    // The bits of the column were appended to the packing unit at its offset.
    if (link.bit_offset > packed.positions.size() || link.width > packed.positions.size() - link.bit_offset)
      internal_fault("table_packing_entries: packed bits outside their unit");
    // Only the first bit's slot is stored; table_affine_rows reaches bit i as that slot plus i,
    // which relies on consecutive positions. Offset 8 and width 3, for instance, store
    // positions[8].
    out.push_back({whole.positions[0], packed.positions[link.bit_offset], link.width});
  }
  return out;
}

}  // namespace morvat
