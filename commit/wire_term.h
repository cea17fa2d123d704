#pragma once

// A term of the outer statement's linear forms: a plain wire (kind 0) or one
// slot of a product (kind 1) weighted by a coefficient (polynomial form).

#include <cstdint>

#include "field/binary_field.h"

namespace morvat {

struct WireTerm {
  uint8_t kind = 0;  // 0 plain wire, 1 product
  uint8_t slot = 0;  // products only
  uint32_t index = 0;
  B256 coefficient;
  friend bool operator==(const WireTerm&, const WireTerm&) = default;
};

}  // namespace morvat
