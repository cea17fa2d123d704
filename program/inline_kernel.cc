/*
 * Gives the kernel interface its default answers and implements the scratch that holds one
 * worker's column values. The scratch is allocated zeroed and aligned, and wiped when released. A
 * caller moves it through the interpolation points in increasing order: points 0 and 1 copy values
 * from the pairs, point 2 sets values and slopes from them, and each later point updates what the
 * previous one left behind.
 */
#include "program/inline_kernel.h"

#include <new>

#include "platform/secure_wipe.h"

namespace morvat {

bool InlineKernel::supports_packed(uint64_t, const ColumnSource*, size_t) const { return false; }

void InlineKernel::evaluate_packed(const PackedRoundArgs&) const {}

const InlineSkipKernel* InlineKernel::skip_kernel() const { return nullptr; }

namespace {
constexpr std::align_val_t kScratchAlign{64};
}  // namespace

void KernelScratch::AlignedFree::operator()(B256Pair* p) const {
  // The wipe needs the element count, so the deleter carries it. The memory must be returned with
  // the alignment it was allocated with. unique_ptr skips the deleter for a null pointer, so an
  // empty array does not get here.
  secure_wipe(p, n * sizeof(B256Pair));
  ::operator delete[](p, kScratchAlign);
}

KernelScratch::AlignedArray KernelScratch::make_zeroed(size_t n) {
  if (n == 0) return AlignedArray(nullptr, AlignedFree{0});
  void* raw = ::operator new[](n * sizeof(B256Pair), kScratchAlign);
  B256Pair* p = static_cast<B256Pair*>(raw);
  for (size_t i = 0; i < n; ++i) new (p + i) B256Pair{};
  return AlignedArray(p, AlignedFree{n});
}

KernelScratch::KernelScratch(std::span<const uint32_t> columns)
    : size_(columns.size()), values_(make_zeroed(columns.size())), slopes_(make_zeroed(columns.size())) {
  if (columns.empty()) return;
  // The list is sorted, so its last entry is the largest: columns {2, 5} give six entries, with 1
  // stored at index 5. An entry above the last one fails the index check below.
  position_map_.assign(static_cast<size_t>(columns.back()) + 1, 0);
  for (size_t i = 0; i < columns.size(); ++i) {
    check_index(columns[i], position_map_.size());
    position_map_[columns[i]] = static_cast<uint32_t>(i);
  }
}

void KernelScratch::accumulate(std::span<const uint32_t> columns, std::span<const ColumnPair> pairs,
                               std::span<const B256Pair> points, size_t k) {
  B256Pair* values = values_.get();
  B256Pair* slopes = slopes_.get();
  if (k < 2) internal_fault("KernelScratch::accumulate: point below 2");
  if (k == 2) {
    check_index(2, points.size());
    if (columns.size() > size_) internal_fault("KernelScratch::accumulate: column list longer than the scratch");
    // Here y(p2) = y1 + (p2 + p1) * slope, as subtraction is addition in this field. The previous
    // values are not read, so point 2 can be the first one visited.
    const B256Pair step = pair_add(points[2], points[1]);
    for (size_t i = 0; i < columns.size(); ++i) {
      check_index(columns[i], pairs.size());
      const ColumnPair& y = pairs[columns[i]];
      slopes[i] = pair_add(y.y0, y.y1);
      values[i] = pair_add(y.y1, pair_mul(step, slopes[i]));
    }
    return;
  }
  // From here on the pairs are not read again; skipping a point would leave the values wrong.
  if (k % 2 == 1) {
    // The interpolation points step by one here, and y(t + 1) = y(t) + slope.
    for (size_t i = 0; i < size_; ++i) values[i] = pair_add(values[i], slopes[i]);
    return;
  }
  check_index(k, points.size());
  const B256Pair step = pair_add(points[k], points[k - 1]);
  for (size_t i = 0; i < size_; ++i) values[i] = pair_add(values[i], pair_mul(step, slopes[i]));
}

void KernelScratch::bring_to_point(std::span<const uint32_t> columns, std::span<const ColumnPair> pairs,
                                   std::span<const B256Pair> points, size_t k) {
  if (k >= 2) {
    accumulate(columns, pairs, points, k);
    return;
  }
  // Points 0 and 1 leave the slopes untouched, so point 2 must still come before point 3.
  if (columns.size() > size_) internal_fault("KernelScratch::bring_to_point: column list longer than the scratch");
  B256Pair* values = values_.get();
  for (size_t i = 0; i < columns.size(); ++i) {
    check_index(columns[i], pairs.size());
    values[i] = k == 0 ? pairs[columns[i]].y0 : pairs[columns[i]].y1;
  }
}

std::vector<B256Pair> collect_value_pairs(
    std::span<const std::pair<std::vector<B256>, std::vector<B256>>> records) {
  std::vector<B256Pair> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    check_index(0, r.first.size());
    check_index(0, r.second.size());
    out.emplace_back(r.first[0], r.second[0]);
  }
  return out;
}

}  // namespace morvat
