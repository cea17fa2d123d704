#pragma once

// The number of slots in the key of one bus endpoint: one power of the bus
// challenge per slot, a Columns source taking one per column and a
// Permutation endpoint one more for its bus tag. Sizes the challenge draws of
// later phases and their soundness counts.

#include <cstdint>

#include "program/permutation_check.h"

namespace morvat {

inline uint64_t bus_key_slot_count(const PermutationCheckSpec& sends) {
  uint64_t n = sends.kind == BusKind::Permutation ? 1 : 0;
  for (const BusSource& s : sends.sources) {
    const auto* cols = s.kind.get_if<SourceKind::Columns>();
    n += cols != nullptr ? cols->columns.size() : 1;
  }
  return n;
}

}  // namespace morvat
