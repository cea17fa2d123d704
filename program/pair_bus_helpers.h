#pragma once

// The pairing of a table's bus endpoints into LogUp helper slots. The table
// shape counts the slots and lanes; the table provers, the pipeline and the
// LogUp helper commitment lay out their columns by the same slots.

#include <cstdint>
#include <span>
#include <vector>

#include "program/permutation_check.h"

namespace morvat {

// One LogUp helper slot: a single endpoint, or two Permutation endpoints.
struct HelperSlot {
  uint64_t paired = 0;  // 0 or 1
  uint64_t second = 0;  // meaningful only when paired
  uint64_t first = 0;
  bool lookup = false;  // the first endpoint is a Lookup
  friend bool operator==(const HelperSlot&, const HelperSlot&) = default;
};

// Below sumcheck degree 4 every endpoint gets its own slot. From 4 on, each
// Permutation endpoint closes the slot the previous unpaired one opened, and a
// Lookup endpoint keeps a slot of its own. Slots are in the order started.
std::vector<HelperSlot> pair_bus_helpers(std::span<const PermutationCheck> endpoints, uint64_t degree);

}  // namespace morvat
