/*
 * Brings a kernel's columns to one interpolation point and tells the caller whether all the values
 * fit in B128. The AVX2 gather is taken when the step from the previous point allows it, and the
 * scratch's own routine otherwise.
 */
#include "chiplets/arith/lane_pair_ops.h"

#include <optional>

#include "field/dispatch.h"
#include "platform/internal_fault.h"

namespace morvat::detail::lane {

bool all_in_b128(std::span<const B256Pair> values) {
  uint64_t high = 0;
  for (const B256Pair& v : values) high |= v.first.c1.lo | v.first.c1.hi | v.second.c1.lo | v.second.c1.hi;
  return high == 0;
}

bool bring_kernel_values(KernelScratch& scratch, std::span<const uint32_t> columns,
                         std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t b) {
  if (kernel_level() >= KernelLevel::Avx2) {
    // The AVX2 gather takes the step between points in B128, equal in both
    // lanes, as the interpolation points are.
    std::optional<B128> step = B128{};
    if (b >= 2) {
      check_index(b, points.size());
      const B256Pair d = pair_add(points[b], points[b - 1]);
      // In characteristic 2 the sum of two points is also their difference. Unequal lanes or a
      // nonzero c1 leave step empty, which sends the call to the portable path.
      step = d.first == d.second && d.first.c1 == B128{} ? std::optional<B128>(d.first.c0) : std::nullopt;
    }
    if (step) {
      if (scratch.values().size() != columns.size())
        internal_fault("bring_kernel_values: a scratch of another column list");
      return bring_values_avx2(columns, pairs, *step, b, scratch.values().data(), scratch.slopes().data());
    }
  }
  scratch.bring_to_point(columns, pairs, points, b);
  return all_in_b128(scratch.values());
}

}  // namespace morvat::detail::lane
