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
};

}  // namespace morvat
