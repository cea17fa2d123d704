#pragma once

// Terms of the outer statement: an indexed term (kind 0) scales one entry by
// its coefficient.

#include <cstdint>
#include <vector>

#include "field/binary_field.h"
#include "field/power_sequence.h"

namespace morvat {

struct alignas(32) OuterTerm {
  uint8_t kind = 0;
  uint32_t index = 0;
  B256 coefficient;
};

// For i in [start, end): steps the sequence and appends {0, offset + i,
// x * factor}; stops early if the sequence is exhausted. An empty range leaves
// the sequence untouched.
std::vector<OuterTerm> collect_power_sequence(PowerSequence& sequence, uint32_t start, uint32_t end,
                                              uint32_t offset);

}  // namespace morvat
