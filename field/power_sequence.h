#pragma once

// Geometric sequences over B256: x0, x0 r, x0 r^2, ... each paired with its
// product by a fixed factor.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "field/binary_field.h"

namespace morvat {

struct PowerSequence {
  std::optional<B256> current;  // exhausted when absent
  B256 ratio;
  B256 factor;

  // (x, x * factor) for the current x, then x becomes x * ratio. Nothing, and
  // no change, once exhausted.
  std::optional<std::pair<B256, B256>> step() {
    if (!current) return std::nullopt;
    const B256 x = *current;
    current = x * ratio;
    return std::pair{x, x * factor};
  }
};

// A slice walked in step with a PowerSequence.
struct PowerSequenceZip {
  std::span<const B256> items;
  size_t position = 0;
  PowerSequence sequence;

  // The next item with its pair; nothing when the slice is exhausted (the
  // sequence is then not stepped) or the sequence is.
  std::optional<std::pair<const B256*, std::pair<B256, B256>>> next() {
    if (position >= items.size()) return std::nullopt;
    const B256* item = &items[position++];
    auto pair = sequence.step();
    if (!pair) return std::nullopt;
    return std::pair{item, *pair};
  }
};

}  // namespace morvat
