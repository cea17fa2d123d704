#pragma once

// The public part of one proof.

#include <cstdint>
#include <vector>

#include "field/binary_field.h"

namespace morvat {

struct Instance {
  std::vector<B256> public_inputs;  // tower form
  uint64_t num_rows = 0;            // a non-zero power of two

  // The driver checks the row count first, so a bad one here is a fault.
  static Instance create(uint64_t num_rows, std::vector<B256> public_inputs);
};

}  // namespace morvat
