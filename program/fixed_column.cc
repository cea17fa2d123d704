/*
 * Checks that columns pinned to a shape are well formed, alone and against the trace height.
 * validate_fixed_columns walks the pins in order and takes the Bit flag from the virtual layout;
 * FixedColumn::validate then hands the shape to the checker for its kind. The first broken rule
 * decides the message, so reordering tests changes what callers see. Without check_height,
 * num_vars has no influence on the outcome.
 */
#include "program/fixed_column.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace morvat {

namespace {

using u128 = unsigned __int128;

ProverError fixed_error(const char* message) { return ProverError::protocol("fixed_column", message); }

// The trace height 2^num_vars, wide enough that no shift wraps: every u64
// count fits below the height of a table with 64 or more variables.
u128 trace_height(uint64_t num_vars) {
  // A shift by 128 or more would be undefined, so large inputs give the largest value instead,
  // which is still above any 64-bit count.
  return num_vars >= 127 ? ~u128{0} : u128{1} << num_vars;
}

// 0 is all zero; 1 is 1 in the first 8-byte word and zero elsewhere.
bool is_bit_value(const B256& v) { return v.c0.lo <= 1 && v.c0.hi == 0 && v.c1.lo == 0 && v.c1.hi == 0; }

Status bit_test(bool pinned_bit, std::span<const B256> values) {
  // Other column types skip the scan, and an empty list passes.
  if (!pinned_bit) return {};
  for (const B256& v : values)
    if (!is_bit_value(v)) return fixed_error("Bit fixed column value not in {0,1}");
  return {};
}

// x & (x - 1) clears the lowest set bit: 8 & 7 is 0, but 6 & 5 is 4. Zero would pass that test, so
// it is excluded first.
bool is_power_of_two(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// origin + stride * count, or nothing when it overflows 64 bits.
std::optional<uint64_t> active_end(uint64_t stride, uint64_t count, uint64_t origin) {
  uint64_t span = 0, end = 0;
  // The end is the first row past the range: stride 4, count 3 and origin 2 give 14. The product
  // is tested before the sum uses it, and an end of exactly 2^64 counts as overflow.
  if (__builtin_mul_overflow(stride, count, &span) || __builtin_add_overflow(origin, span, &end)) return std::nullopt;
  return end;
}

// The shape stores no field values, so there is no Bit test here.
Status validate_custom(const FixedShapeKind::Custom& c, bool check_height, uint64_t num_vars) {
  if (check_height && c.bits.size() != num_vars) return fixed_error("Custom point bit width != num_vars");
  return {};
}

Status validate_periodic(const FixedShapeKind::Periodic& p, bool pinned_bit, bool check_height, u128 height) {
  if (!is_power_of_two(p.period)) return fixed_error("Periodic period must be a power of two");
  if (p.values.size() != p.period) return fixed_error("Periodic values length != period");
  // A power of two no larger than the height also divides it, so a period of 4 fits 8 rows exactly
  // twice.
  if (check_height && p.period > height) return fixed_error("Periodic period exceeds trace height");
  return bit_test(pinned_bit, p.values);
}

Status validate_sparse(const FixedShapeKind::Sparse& s, bool pinned_bit, bool check_height, u128 height) {
  if (check_height)
    for (const auto& e : s.entries)
      if (e.row >= height) return fixed_error("Sparse row index exceeds trace height");
  std::vector<uint64_t> rows;
  rows.reserve(s.entries.size());
  for (const auto& e : s.entries) rows.push_back(e.row);
  // Sorting a copy brings equal rows together, so 5, 2, 5 becomes 2, 5, 5. The entries keep their
  // order and need not arrive sorted.
  std::sort(rows.begin(), rows.end());
  if (std::adjacent_find(rows.begin(), rows.end()) != rows.end()) return fixed_error("duplicate Sparse row");
  if (pinned_bit)
    for (const auto& e : s.entries)
      if (!is_bit_value(e.value)) return fixed_error("Bit fixed column value not in {0,1}");
  return {};
}

Status validate_dense(const FixedShapeKind::Dense& d, bool pinned_bit, bool check_height, u128 height) {
  // The length must match exactly, not just fit. With the height unchecked, any length passes,
  // even zero.
  if (check_height && d.values.size() != height) return fixed_error("Dense values length != trace height");
  return bit_test(pinned_bit, d.values);
}

Status validate_cadence(const FixedShapeKind::Cadence& c, bool pinned_bit, bool check_height, u128 height) {
  if (c.stride == 0) return fixed_error("Cadence stride must be non-zero");
  if (c.values.size() != c.stride) return fixed_error("Cadence values length != stride");
  // A count of zero is accepted, unlike in a segment; the end is then the origin, which must still
  // not exceed the height.
  const std::optional<uint64_t> end = active_end(c.stride, c.count, c.origin);
  if (!end) return fixed_error("Cadence active range overflows");
  // The end is exclusive, so stride 4, count 2 and origin 0 fill 8 rows and pass.
  if (check_height && *end > height) return fixed_error("Cadence active range exceeds trace height");
  return bit_test(pinned_bit, c.values);
}

Status validate_segments(const FixedShapeKind::Segments& s, bool pinned_bit, bool check_height, u128 height) {
  if (s.segments.empty()) return fixed_error("Segments list is empty");
  uint64_t prev_end = 0;
  for (const FixedSegment& seg : s.segments) {
    if (seg.stride == 0) return fixed_error("Segments stride must be non-zero");
    if (seg.count == 0) return fixed_error("Segments count must be non-zero");
    if (seg.values.size() != seg.stride) return fixed_error("Segments values length != stride");
    const std::optional<uint64_t> end = active_end(seg.stride, seg.count, seg.origin);
    if (!end) return fixed_error("Segments active range overflows");
    // Stride and count are non-zero, so a segment ends after its origin, and this one comparison
    // proves both order and disjointness. Segments may touch: after an end of 8, origin 8 passes
    // and 7 fails.
    if (seg.origin < prev_end) return fixed_error("Segments must be sorted by origin and disjoint");
    // Testing values inside the loop means a bad Bit value in one segment is reported ahead of a
    // bad stride in the next.
    if (Status b = bit_test(pinned_bit, seg.values); !b.ok()) return b;
    prev_end = *end;
  }
  // The ends rise from segment to segment, so the last one speaks for the whole list.
  if (check_height && prev_end > height) return fixed_error("Segments active range exceeds trace height");
  return {};
}

}  // namespace

Status FixedColumn::validate(bool pinned_bit, bool check_height, uint64_t num_vars) const {
  const u128 height = trace_height(num_vars);
  // The shape holds one alternative at a time, so at most one of these lookups succeeds.
  if (const auto* c = shape.get_if<FixedShapeKind::Custom>()) return validate_custom(*c, check_height, num_vars);
  if (const auto* p = shape.get_if<FixedShapeKind::Periodic>())
    return validate_periodic(*p, pinned_bit, check_height, height);
  if (const auto* s = shape.get_if<FixedShapeKind::Sparse>()) return validate_sparse(*s, pinned_bit, check_height, height);
  if (const auto* d = shape.get_if<FixedShapeKind::Dense>()) return validate_dense(*d, pinned_bit, check_height, height);
  if (const auto* c = shape.get_if<FixedShapeKind::Cadence>())
    return validate_cadence(*c, pinned_bit, check_height, height);
  if (const auto* s = shape.get_if<FixedShapeKind::Segments>())
    return validate_segments(*s, pinned_bit, check_height, height);
  return {};  // FirstRow and LastRow have no rules
}

Status validate_fixed_columns(std::span<const FixedColumn> fixed_columns, std::span<const ColumnType> virtual_layout,
                              bool check_height, uint64_t num_vars) {
  std::unordered_set<uint64_t> pinned;
  pinned.reserve(fixed_columns.size());
  for (const FixedColumn& f : fixed_columns) {
    // This must come before the layout lookup, which has no bounds check of its own.
    if (f.col_idx >= virtual_layout.size()) return fixed_error("col_idx out of range");
    const bool bit = virtual_layout[static_cast<size_t>(f.col_idx)] == ColumnType::Bit;
    if (Status s = f.validate(bit, check_height, num_vars); !s.ok()) return s;
    // The duplicate test comes last, so a second pin on a column with a malformed shape reports
    // the shape's error.
    if (!pinned.insert(f.col_idx).second) return fixed_error("duplicate pin on same column");
  }
  return {};
}

}  // namespace morvat
