/*
 * Builds sparse fixed-column segments and turns a chiplet's column ranges into groups of source
 * indices. RunColumn drops all-zero content and joins adjacent equal runs. The locate functions
 * append to one TraceColumns and return group indices, so their call order decides the numbering.
 * When a multi-range lookup fails, groups appended before the failure stay.
 */
#include "program/chiplet_columns.h"

#include <algorithm>
#include <tuple>

namespace morvat {

std::vector<B256> collect_cells(const ColumnValueFn& fn, uint64_t width, uint64_t first, uint64_t end) {
  if (width == 0) internal_fault("collect_cells: width 0");
  std::vector<B256> out;
  if (end <= first) return out;
  out.reserve(static_cast<size_t>(end - first));
  // With width 4, first 6 and end 9 the calls are fn(1, 2), fn(1, 3), fn(2, 0).
  for (uint64_t i = first; i < end; ++i) out.push_back(fn(i / width, i % width));
  return out;
}

void RunColumn::push_run(uint64_t first_row, uint64_t count, const B256& value) {
  if (count == 0 || value.is_zero()) return;
  if (!segments_.empty()) {
    FixedSegment& last = segments_.back();
    // A run of 3 from row 5 ends before row 8, so 2 more equal rows pushed at row 8 make it a run
    // of 5. A gap or an overlap starts a new segment.
    if (last.stride == 1 && last.values.size() == 1 && last.values[0] == value && last.origin + last.count == first_row) {
      last.count += count;
      return;
    }
  }
  segments_.push_back({{value}, 1, count, first_row});
}

void RunColumn::push_values(uint64_t first_row, uint64_t count, std::vector<B256> values) {
  // An empty list also returns here, so a stored segment has a stride of at least 1.
  if (count == 0 || std::none_of(values.begin(), values.end(), [](const B256& v) { return !v.is_zero(); })) return;
  // Read before the move below empties the vector.
  const uint64_t stride = values.size();
  segments_.push_back({std::move(values), stride, count, first_row});
}

std::optional<uint64_t> TraceColumns::locate(uint64_t first, uint64_t count) {
  // Filled locally and appended only once complete, so a missing source leaves groups_ untouched.
  std::vector<uint64_t> group;
  group.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const std::optional<uint64_t> source = cells_->get(first + i);
    if (!source) return std::nullopt;
    group.push_back(*source);
  }
  groups_.push_back(std::move(group));
  return groups_.size() - 1;
}

std::optional<std::pair<uint64_t, uint64_t>> locate_ranges(TraceColumns& columns, std::span<const ColRange> ranges) {
  const uint64_t first = columns.groups().size();
  for (const ColRange& r : ranges)
    if (!columns.locate(r)) return std::nullopt;
  // The end is exclusive: 3 ranges located after 2 existing groups give (2, 5), and an empty list
  // gives two equal indices.
  return std::make_pair(first, uint64_t{columns.groups().size()});
}

std::optional<std::array<uint64_t, 4>> locate_limb_group(TraceColumns& columns, const LimbGroupStarts& starts,
                                                         const LimbGroupLengths& lengths) {
  const std::optional<uint64_t> carry = columns.locate(starts.carry, lengths.carry);
  if (!carry) return std::nullopt;
  const std::optional<uint64_t> borrow = columns.locate(starts.borrow, lengths.borrow);
  if (!borrow) return std::nullopt;
  const std::optional<uint64_t> flag = columns.locate(starts.flag, 1);
  if (!flag) return std::nullopt;
  const std::optional<uint64_t> range = columns.locate(starts.range_borrows, lengths.range_borrows);
  if (!range) return std::nullopt;
  return std::array<uint64_t, 4>{*carry, *borrow, *flag, *range};
}

std::optional<std::array<uint64_t, 15>> locate_layout(TraceColumns& columns, const MulModRanges& ranges) {
  namespace w = mul_mod_word;
  std::array<uint64_t, 15> words{};
  auto one = [&](const ColRange& r, size_t word) {
    const std::optional<uint64_t> g = columns.locate(r);
    if (g) words[word] = *g;
    return g.has_value();
  };
  auto many = [&](const std::vector<ColRange>& rs, size_t first_word) {
    const auto g = locate_ranges(columns, rs);
    // Writes the end index into the word after first_word, which relies on each kXxxEnd constant
    // being its kXxxFirst plus one.
    if (g) std::tie(words[first_word], words[first_word + 1]) = *g;
    return g.has_value();
  };
  // The && chain runs left to right and stops at the first failure, which fixes the group order.
  // Starting from no groups, with two sums and one carry range, pp0 is 0, sums are 1 to 3, carries
  // 3 to 4 and product is 4.
  const bool found = one(ranges.pp0, w::kPp0) && many(ranges.sums, w::kSumsFirst) &&
                     many(ranges.carries, w::kCarriesFirst) && one(ranges.product, w::kProduct) &&
                     one(ranges.quotient, w::kQuotient) && one(ranges.remainder, w::kRemainder) &&
                     one(ranges.mc_result, w::kMcResult) && many(ranges.mc_results, w::kMcResultsFirst) &&
                     many(ranges.mc_carries, w::kMcCarriesFirst) && one(ranges.add_carry, w::kAddCarry) &&
                     one(ranges.borrow, w::kBorrow);
  if (!found) return std::nullopt;
  return words;
}

}  // namespace morvat
