/*
 * Gives the weights that recombine a helper value from its two B128 planes, and the bus id behind
 * a Lookup slot, taken from its first endpoint.
 */
#include "bus/helper_columns.h"

#include "platform/internal_fault.h"

namespace morvat {

B256 plane_basis(uint64_t j) {
  if (j == 0) return B256::one();
  if (j == 1) return B256::t();
  internal_fault("plane basis element past the 32 bytes of a B256");
}

std::optional<std::string> cloned_entry_at(const HelperSlot& slot, std::span<const PermutationCheck> endpoints) {
  if (!slot.lookup) return std::nullopt;
  check_index(slot.first, endpoints.size());
  return endpoints[slot.first].bus_id;
}

}  // namespace morvat
