#pragma once

// A pinned cell: virtual column col_idx at row row_idx must equal a public
// input or a constant (tower form).

#include <cstdint>
#include <variant>

#include "field/binary_field.h"

namespace morvat {

struct BoundaryTarget {
  struct PublicInput {
    uint64_t index;
    friend bool operator==(const PublicInput&, const PublicInput&) = default;
  };
  struct Constant {
    B256 value;
    friend bool operator==(const Constant&, const Constant&) = default;
  };

  std::variant<PublicInput, Constant> value;

  bool is_public_input() const { return value.index() == 0; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const BoundaryTarget&, const BoundaryTarget&) = default;
};

struct BoundaryConstraint {
  BoundaryTarget target;
  uint64_t col_idx;
  uint64_t row_idx;
  friend bool operator==(const BoundaryConstraint&, const BoundaryConstraint&) = default;
};

}  // namespace morvat
