#pragma once

// The interface through which the skipped zerocheck evaluates constraints on
// the extension points of a block: the column kernels of each lane width and
// the skip kernels an inline kernel offers. A kernel is built once per table,
// then shared read-only by the workers, each of which owns one scratch per
// kernel.

#include <cstdint>
#include <memory>
#include <span>

#include "field/binary_field.h"
#include "platform/internal_fault.h"
#include "platform/result.h"
#include "program/poly_variant.h"
#include "skip/skip_plan.h"

namespace morvat {

// The opaque per-worker scratch box a skip kernel hands out and gets back.
class SkipScratch {
 public:
  virtual ~SkipScratch() = default;
};

class InlineSkipKernel {
 public:
  virtual ~InlineSkipKernel() = default;

  // Whether the kernel can take over its constraints for this table and plan.
  virtual bool matches(std::span<const PolyVariant> sources, const SkipPlan& plan) const = 0;

  // A fresh scratch for one worker; never null on success.
  virtual Result<std::unique_ptr<SkipScratch>> make_scratch(const SkipPlan& plan) const = 0;

  // Adds the kernel's batched constraints for block `block` into `out`, the
  // block's stacked extension buffer (`skip_extension_total` values, laid out
  // by `skip_domain_offset_range`); the entries it does not own stay as they
  // are. On failure `out` is unchanged.
  virtual Status evaluate(std::span<const PolyVariant> sources, uint64_t block, SkipScratch& scratch,
                          std::span<B256> out) const = 0;

  // How many consecutive blocks the kernel gains from evaluating at once (its
  // tables read once for all of them): 1 for a kernel that does not. A
  // scratch from make_scratch serves batches of up to that many blocks.
  virtual uint64_t block_batch() const { return 1; }

  // evaluate for blocks first .. first + count - 1 (count at most
  // block_batch()), block first + b into out[b stride, b stride + stride).
  // Every output is the one evaluate gives its block. On failure the error
  // is one of a failing block's and the outputs may hold anything: the caller
  // runs the blocks one at a time to find the lowest failing one.
  virtual Status evaluate_blocks(std::span<const PolyVariant> sources, uint64_t first, uint64_t count,
                                 SkipScratch& scratch, std::span<B256> out, uint64_t stride) const {
    if (stride == 0 || count > out.size() / stride) internal_fault("evaluate_blocks: outputs too short");
    for (uint64_t b = 0; b < count; ++b)
      if (Status s = evaluate(sources, first + b, scratch, out.subspan(b * stride, stride)); !s.ok()) return s;
    return {};
  }
};

}  // namespace morvat
