#pragma once

// Small machinery the polynomial-ring chiplets share besides the circuit
// builder:
//  - for their definitions, fixed-column contents produced from per-position
//    value functions and stored sparsely as segments (RunColumn);
//  - for their kernel factories, the translation of the chiplet's column
//    ranges into the column sources the table's lowering gave those cells
//    (TraceColumns and the locate_* lookups); a missing source is reported as
//    none, and the factory then builds no kernel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "platform/internal_fault.h"
#include "program/circuit_builder.h"
#include "program/fixed_column.h"
#include "program/limb_gadgets.h"
#include "program/sumcheck_input.h"

namespace morvat {

// A cell value of a fixed column as a function of a position (a, b), for
// example (block, offset in block). Integer values sit in the low 64 bits;
// Boolean values are one or zero.
using ColumnValueFn = std::function<B256(uint64_t a, uint64_t b)>;

// The kinds of value functions the chiplets use. They capture references to
// the chiplet's tables, which must outlive them; an index outside a table is
// an internal fault.
namespace column_values {

inline B256 integer(uint64_t v) { return B256{B128{v, 0}, B128{}}; }
inline B256 boolean(bool v) { return v ? B256::one() : B256::zero(); }

// T[b][a].
template <class T>
ColumnValueFn two_level_table(std::span<const std::vector<T>> table) {
  static_assert(std::is_integral_v<T>);
  return [table](uint64_t a, uint64_t b) {
    check_index(b, table.size());
    check_index(a, table[b].size());
    return integer(static_cast<uint64_t>(table[b][a]));
  };
}
// T[a].
template <class T>
ColumnValueFn list_by_a(std::span<const T> list) {
  static_assert(std::is_integral_v<T>);
  return [list](uint64_t a, uint64_t) {
    check_index(a, list.size());
    return integer(static_cast<uint64_t>(list[a]));
  };
}
// T[b].
template <class T>
ColumnValueFn list_by_b(std::span<const T> list) {
  static_assert(std::is_integral_v<T>);
  return [list](uint64_t, uint64_t b) {
    check_index(b, list.size());
    return integer(static_cast<uint64_t>(list[b]));
  };
}
// Zero when b != 0, else T[a].
template <class T>
ColumnValueFn masked_list(std::span<const T> list) {
  static_assert(std::is_integral_v<T>);
  return [list](uint64_t a, uint64_t b) {
    if (b != 0) return B256::zero();
    check_index(a, list.size());
    return integer(static_cast<uint64_t>(list[a]));
  };
}
// One when a = 0.
inline ColumnValueFn first_block() {
  return [](uint64_t a, uint64_t) { return boolean(a == 0); };
}
// One when b = 0.
inline ColumnValueFn first_in_block() {
  return [](uint64_t, uint64_t b) { return boolean(b == 0); };
}
// One when b + 1 < n.
inline ColumnValueFn not_last_in_block(uint64_t n) {
  return [n](uint64_t, uint64_t b) { return boolean(b + 1 < n); };
}
// One when a + 1 = n.
inline ColumnValueFn last_block(uint64_t n) {
  return [n](uint64_t a, uint64_t) { return boolean(a + 1 == n); };
}
// One when bit 0 of flags[a] is set.
inline ColumnValueFn flag(std::span<const uint8_t> flags) {
  return [flags](uint64_t a, uint64_t) {
    check_index(a, flags.size());
    return boolean((flags[a] & 1) != 0);
  };
}

}  // namespace column_values

// fn(i / width, i mod width) for each i in [first, end), in order. Width 0 is
// an internal fault.
std::vector<B256> collect_cells(const ColumnValueFn& fn, uint64_t width, uint64_t first, uint64_t end);

// A fixed column held as segments (FixedSegment: values, stride = their
// number, count repetitions, from row origin); rows without a segment are
// zero.
class RunColumn {
 public:
  // count rows from first_row holding value. Zero rows or a zero value store
  // nothing; a run that continues the last single-value run with the same
  // value lengthens it.
  void push_run(uint64_t first_row, uint64_t count, const B256& value);
  // count repetitions of the values from first_row, unless count is 0 or every
  // value is zero.
  void push_values(uint64_t first_row, uint64_t count, std::vector<B256> values);

  const std::vector<FixedSegment>& segments() const { return segments_; }
  bool empty() const { return segments_.empty(); }
  // The Segments shape of the column (an empty column has no such shape:
  // Segments needs at least one segment, so check empty() first).
  FixedShapeKind::Segments into_shape() && { return {std::move(segments_)}; }

 private:
  std::vector<FixedSegment> segments_;
};

// Groups of column-source indices located for a kernel: each group holds the
// sources of one column range of the chiplet's layout, in column order.
class TraceColumns {
 public:
  explicit TraceColumns(const ColumnHashMap& cells) : cells_(&cells) {}

  // The sources of the current-row cells of columns [first, first + count) as
  // a new group, or none (and no group) when a cell has no source. count 0
  // appends an empty group.
  std::optional<uint64_t> locate(uint64_t first, uint64_t count);
  std::optional<uint64_t> locate(ColRange range) { return locate(range.start, range.len); }

  const std::vector<std::vector<uint64_t>>& groups() const { return groups_; }
  const std::vector<uint64_t>& group(uint64_t i) const {
    check_index(i, groups_.size());
    return groups_[i];
  }
  const ColumnHashMap& cells() const { return *cells_; }

 private:
  const ColumnHashMap* cells_;
  std::vector<std::vector<uint64_t>> groups_;
};

// locate over each range in order: the group indices before and after, or
// none at the first range that fails.
std::optional<std::pair<uint64_t, uint64_t>> locate_ranges(TraceColumns& columns, std::span<const ColRange> ranges);

// The carry range, the borrow range, the flag cell and the range-borrow range
// of a modular addition (limb_group's layout), in that order.
std::optional<std::array<uint64_t, 4>> locate_limb_group(TraceColumns& columns, const LimbGroupStarts& starts,
                                                         const LimbGroupLengths& lengths);

// The virtual bit ranges of one modular product x y mod q: schoolbook_mul's
// running sums, carries and first partial product, the product, and
// mod_reduction's quotient, remainder, mul_const result, step results and
// step carries, add carries and range borrows.
struct MulModRanges {
  std::vector<ColRange> sums;
  std::vector<ColRange> carries;
  std::vector<ColRange> mc_results;
  std::vector<ColRange> mc_carries;
  ColRange pp0;
  ColRange product;
  ColRange quotient;
  ColRange remainder;
  ColRange mc_result;
  ColRange add_carry;
  ColRange borrow;
  friend bool operator==(const MulModRanges&, const MulModRanges&) = default;
};

// Word positions of locate_layout's result.
namespace mul_mod_word {
inline constexpr size_t kSumsFirst = 0, kSumsEnd = 1, kCarriesFirst = 2, kCarriesEnd = 3;
inline constexpr size_t kMcResultsFirst = 4, kMcResultsEnd = 5, kMcCarriesFirst = 6, kMcCarriesEnd = 7;
inline constexpr size_t kPp0 = 8, kProduct = 9, kQuotient = 10, kRemainder = 11, kMcResult = 12;
inline constexpr size_t kAddCarry = 13, kBorrow = 14;
}  // namespace mul_mod_word

// Groups appended in this order: pp0, each sums range, each carries range,
// product, quotient, remainder, mc_result, each mc_results range, each
// mc_carries range, add_carry, borrow; the fifteen words name them (a list
// of ranges by its first and end group). None at the first missing cell.
std::optional<std::array<uint64_t, 15>> locate_layout(TraceColumns& columns, const MulModRanges& ranges);

}  // namespace morvat
