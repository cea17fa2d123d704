/*
 * Groups a table's bus endpoints into LogUp helper slots in one greedy pass, holding at most one
 * Permutation slot open for a partner.
 */
#include "program/pair_bus_helpers.h"

#include <optional>

namespace morvat {

std::vector<HelperSlot> pair_bus_helpers(std::span<const PermutationCheck> endpoints, uint64_t degree) {
  std::vector<HelperSlot> slots;
  slots.reserve(endpoints.size());
  if (degree < 4) {
    for (size_t i = 0; i < endpoints.size(); ++i)
      slots.push_back({0, 0, i, endpoints[i].spec.kind == BusKind::Lookup});
    return slots;
  }
  std::optional<size_t> open;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (endpoints[i].spec.kind == BusKind::Lookup) {
      slots.push_back({0, 0, i, true});
    } else if (open) {
      slots[*open].paired = 1;
      slots[*open].second = i;
      open.reset();
    } else {
      // This indexes slots, not endpoints: Permutation, Lookup, Permutation, Permutation give
      // slots (0, 2), (1) and (3).
      open = slots.size();
      slots.push_back({0, 0, i, false});
    }
  }
  return slots;
}

}  // namespace morvat
