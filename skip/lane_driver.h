#pragma once

// Extension of one block of packed lane elements over further cosets: every
// lane is read as the values of a polynomial of degree below 2^k on the block
// subspace (point r = sum of basis[b] over the set bits b of r) and evaluated
// on each coset shift_c + subspace an `ExtensionPlan` describes. This is the
// additive NTT of the lane field in the novel polynomial basis: one inverse
// transform with zero offsets, then per coset one forward transform whose last
// layer is fused with the scatter of the results into one region per lane.
// Every kernel level (field/dispatch.h) computes the same function.

#include <cstddef>
#include <cstdint>
#include <span>

#include "field/binary_field.h"
#include "platform/result.h"
#include "skip/extension_plan.h"
#include "skip/packable_field.h"

namespace morvat {

// The driver's failure value; callers report every one as the Protocol error
// ("skip", "ss06").
struct SkipLaneError {
  enum class Kind : uint8_t {
    BlockLength = 0,      // the input does not hold 2^k elements
    ScratchTooShort = 1,  // the scratch holds fewer than 2^(k+1)
    OutputTooShort = 2,   // the output holds fewer than W n 2^k cells
  };
  Kind kind = Kind::BlockLength;
  uint64_t expected = 0;  // UINT64_MAX when W n 2^k overflows
  uint64_t got = 0;
  friend bool operator==(const SkipLaneError&, const SkipLaneError&) = default;
};

// Cell l n 2^k + c 2^k + r of the output gets lane l's value at point r of
// coset c, for c < chains / k and every lane; the cells from W n 2^k on are not
// touched. scratch (at least 2^(k+1) elements) is overwritten. The three
// length checks run in that order, before anything is written. k = 0 is an
// internal fault.
template <class F>
Result<void, SkipLaneError> skip_lane_driver(const ExtensionPlan<F>& plan, std::span<const PackedLanes<F>> input,
                                             std::span<PackedLanes<F>> scratch, std::span<F> output);

// What the fused last layer writes into.
template <class F>
struct SkipLaneContext {
  const ExtensionPlan<F>* plan = nullptr;
  F* output = nullptr;
  size_t output_len = 0;
  size_t block_len = 0;    // 2^k
  size_t lane_stride = 0;  // n 2^k
};

// The last forward layer of coset c (offset o(c, 0)) on the 2^k elements of
// source, staged 16 at a time and scattered lane by lane into the context's
// output. Used by the drivers only.
template <class F>
void skip_lane_kernel(const SkipLaneContext<F>& context, uint64_t coset, const PackedLanes<F>* source, size_t count,
                      F offset);

}  // namespace morvat
