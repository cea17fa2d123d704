#pragma once

// The interface of a built-in chiplet's hand-written constraint evaluator and
// the parts its implementations share. A kernel evaluates, for a block of row
// pairs handed over as two-lane values, the alpha-weighted sum of the lowered
// constraint terms it covers (its root range), without the Eq weight, at the
// round's interpolation points. Every kernel value is a `B256Pair`: two lanes
// (two row pairs evaluated together) that never mix.
//
// Kernels are built once per table proof and shared read-only by the round
// workers; each worker owns one scratch object per kernel.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "platform/internal_fault.h"

namespace morvat {

// The sumcheck engine's form of a source and the univariate skip's kernel
// interface; kernels only pass them through to their own checks.
class ColumnSource;
class InlineSkipKernel;

// One lowered column source's values at interpolation points 0 and 1.
struct ColumnPair {
  B256Pair y0;
  B256Pair y1;
};
static_assert(sizeof(ColumnPair) == 128);

inline B256Pair pair_add(const B256Pair& a, const B256Pair& b) { return {a.first + b.first, a.second + b.second}; }
inline B256Pair pair_mul(const B256Pair& a, const B256Pair& b) { return {a.first * b.first, a.second * b.second}; }

// The opaque per-worker scratch box a kernel hands out and gets back.
class InlineScratch {
 public:
  virtual ~InlineScratch() = default;
};

// The scratch as the kernel's own type; another type is an internal fault
// whose message is the kernel's "01" tag ("kk01", "kh01", ...).
template <class T>
T& scratch_cast(InlineScratch& scratch, const char* tag) {
  T* own = dynamic_cast<T*>(&scratch);
  if (own == nullptr) [[unlikely]]
    internal_fault(tag);
  return *own;
}

// What the packed-row path of a zerocheck round hands every kernel.
struct PackedRoundArgs {
  uint64_t bound = 0;  // challenges bound so far
  const ColumnSource* sources = nullptr;
  size_t source_count = 0;
  B256 eq_scale;                    // the zerocheck Eq source's scale ...
  std::span<const B256> eq_point;   // ... and point
  std::span<const B256> pending_eq;  // lazy-fold eq table of the pending challenges
  uint64_t pair_count = 0;          // half the current length
  std::span<const B256> points;      // from the first unskipped interpolation point on
  size_t threads = 1;
  std::span<B256> output;            // the round's values from point 0 on; kernels add into it
};

class InlineKernel {
 public:
  virtual ~InlineKernel() = default;

  // For every point k with first <= k < n and k < out.size(), in increasing
  // order: brings the kernel's columns to point k, evaluates its constraints
  // there with the alpha coefficients it was built with, and adds the result
  // into out[k]. Points 0 and 1 are the pairs' own values; every point from 3
  // on is reached from the previous one, so first is at most 2.
  virtual void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                        std::span<B256Pair> out, size_t first, InlineScratch& scratch) const = 0;

  // Half-open range of the table's lowered terms the kernel evaluates.
  virtual std::pair<uint64_t, uint64_t> root_range() const = 0;

  // Sorted column-source indices the kernel reads; valid while the kernel
  // lives. Their order is the order of the scratch's value array.
  virtual std::span<const uint32_t> columns() const = 0;

  // A fresh scratch for one worker.
  virtual std::unique_ptr<InlineScratch> make_scratch() const = 0;

  // Whether the kernel can add its share of this round in one pass over the
  // whole table. Default: the packed path is unsupported.
  virtual bool supports_packed(uint64_t bound, const ColumnSource* sources, size_t source_count) const;

  // The packed-row counterpart of `evaluate`; only called after every kernel
  // of the table answered `supports_packed` with true. Default: does nothing.
  virtual void evaluate_packed(const PackedRoundArgs& args) const;

  // The interface through which the univariate-skip zerocheck evaluates the
  // kernel, owned by the kernel. Default: no skip kernel.
  virtual const InlineSkipKernel* skip_kernel() const;
};

// The scratch most kernels use: each listed column's two-lane value at the
// current point and its slope (y0 + y1), and the map from column-source index
// to position in the kernel's column list.
class KernelScratch : public InlineScratch {
 public:
  // `columns` sorted ascending; the map has (largest index + 1) entries, all
  // zero but those of listed sources. An empty list gives empty arrays.
  explicit KernelScratch(std::span<const uint32_t> columns);

  std::span<B256Pair> values() { return {values_.get(), size_}; }
  std::span<const B256Pair> values() const { return {values_.get(), size_}; }
  std::span<B256Pair> slopes() { return {slopes_.get(), size_}; }
  std::span<const B256Pair> slopes() const { return {slopes_.get(), size_}; }
  std::span<const uint32_t> position_map() const { return position_map_; }
  // Position of source s in the column list (0 for unlisted sources).
  uint32_t position(uint32_t source) const {
    check_index(source, position_map_.size());
    return position_map_[source];
  }

  // Moves the values from point k - 1 to point k (k >= 2), so that value i is
  // y0 + t (y0 + y1) at t = points[k]: k = 2 starts from the pairs (slopes are
  // set), an odd k adds the slopes (points differ by one there), an even
  // k >= 4 adds (p_k + p_(k-1)) times the slopes.
  void accumulate(std::span<const uint32_t> columns, std::span<const ColumnPair> pairs,
                  std::span<const B256Pair> points, size_t k);

  // Values at point k from scratch at any k: y0 for k = 0, y1 for k = 1,
  // `accumulate` otherwise (which needs point k - 1 reached first for k >= 3).
  void bring_to_point(std::span<const uint32_t> columns, std::span<const ColumnPair> pairs,
                      std::span<const B256Pair> points, size_t k);

 private:
  // Wipes the values (a row's witness cells and their slopes) before freeing.
  struct AlignedFree {
    size_t n;
    void operator()(B256Pair* p) const;
  };
  using AlignedArray = std::unique_ptr<B256Pair[], AlignedFree>;
  static AlignedArray make_zeroed(size_t n);

  size_t size_ = 0;
  AlignedArray values_;
  std::vector<uint32_t> position_map_;
  AlignedArray slopes_;
};

// For each record, the first value of its first list followed by the first
// value of its second list. An empty list is an internal fault.
std::vector<B256Pair> collect_value_pairs(std::span<const std::pair<std::vector<B256>, std::vector<B256>>> records);

}  // namespace morvat
