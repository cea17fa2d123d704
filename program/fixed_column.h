#pragma once

// A preprocessed column pinned to a shape. Values are B256 in tower form. What
// a shape means for the trace, and the rules it must satisfy, live with the
// fixed-column checks.

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/tagged_variant.h"
#include "program/column_type.h"

namespace morvat {

// `count` repetitions of a block of `stride` values from row `origin`: active
// over rows origin .. origin + stride * count.
struct FixedSegment {
  std::vector<B256> values;
  uint64_t stride;
  uint64_t count;
  uint64_t origin;
  friend bool operator==(const FixedSegment&, const FixedSegment&) = default;
};

struct FixedShapeKindCases {
  struct LastRow {
    friend bool operator==(const LastRow&, const LastRow&) = default;
  };
  struct FirstRow {
    friend bool operator==(const FirstRow&, const FirstRow&) = default;
  };
  // A row index, bit j (0 or 1) being variable j.
  struct Custom {
    std::vector<uint8_t> bits;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  struct Periodic {
    std::vector<B256> values;
    uint64_t period;
    friend bool operator==(const Periodic&, const Periodic&) = default;
  };
  struct SparseEntry {
    uint64_t row;
    B256 value;
    friend bool operator==(const SparseEntry&, const SparseEntry&) = default;
  };
  struct Sparse {
    std::vector<SparseEntry> entries;
    friend bool operator==(const Sparse&, const Sparse&) = default;
  };
  struct Dense {
    std::vector<B256> values;
    friend bool operator==(const Dense&, const Dense&) = default;
  };
  struct Cadence {
    std::vector<B256> values;
    uint64_t stride;
    uint64_t count;
    uint64_t origin;
    friend bool operator==(const Cadence&, const Cadence&) = default;
  };
  struct Segments {
    std::vector<FixedSegment> segments;
    friend bool operator==(const Segments&, const Segments&) = default;
  };

  // The bundle's codes, which are also the alternatives' order.
  enum class Code : uint8_t {
    LastRow = 0,
    FirstRow = 1,
    Custom = 2,
    Periodic = 3,
    Sparse = 4,
    Dense = 5,
    Cadence = 6,
    Segments = 7,
  };
};

struct FixedShapeKind
    : FixedShapeKindCases,
      TaggedVariant<FixedShapeKindCases::Code, FixedShapeKindCases::LastRow, FixedShapeKindCases::FirstRow,
                    FixedShapeKindCases::Custom, FixedShapeKindCases::Periodic, FixedShapeKindCases::Sparse,
                    FixedShapeKindCases::Dense, FixedShapeKindCases::Cadence, FixedShapeKindCases::Segments> {
  using TaggedVariant::TaggedVariant;

  Code code() const { return kind(); }
};

struct FixedColumn {
  FixedShapeKind shape;
  uint64_t col_idx;  // virtual column

  // The shape's own rules, first failure wins (component "fixed_column"):
  // periods are powers of two, blocks are `stride` values long, active ranges
  // do not overflow, segments are sorted and disjoint, sparse rows distinct.
  // With `check_height` the shape must also fit 2^num_vars rows; on a Bit
  // column (`pinned_bit`) every value must be 0 or 1, tested last.
  Status validate(bool pinned_bit, bool check_height, uint64_t num_vars) const;

  friend bool operator==(const FixedColumn&, const FixedColumn&) = default;
};

// For each fixed column in order: col_idx inside the virtual layout, its
// shape's rules (told whether layout[col_idx] is Bit), and no earlier pin on
// the same column. Component "fixed_column".
Status validate_fixed_columns(std::span<const FixedColumn> fixed_columns, std::span<const ColumnType> virtual_layout,
                              bool check_height, uint64_t num_vars);

}  // namespace morvat
