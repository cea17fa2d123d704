#pragma once

// The per-block work of a skipped zerocheck. Every block of 2^k rows adds, to
// its worker's two accumulators, the composition's plain terms on the block's
// rows and on the d - 1 further cosets of the skip domain (`base_sums`), and,
// with the zerocheck's eq weights, the eq-factored terms and every skip
// kernel's constraints on the extension points, stacked by degree segment and
// weighted by the block's eq weight (`accumulator`). A worker owns one state
// for all its blocks, in any order: the accumulators only add.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "program/poly_variant.h"
#include "program/sumcheck_input.h"
#include "skip/skip_domain.h"
#include "skip/skip_kernel.h"
#include "skip/skip_plan.h"
#include "skip/skip_round.h"
#include "sumcheck/column_source.h"
#include "sumcheck/round_interpolation.h"

namespace morvat {

// Whether something (a source, a term) takes part in block c: always, or only
// in its own block (a row-indicator factor pins it there).
struct SkipActivity {
  bool restricted = false;
  uint64_t block = 0;
  bool active(uint64_t c) const { return !restricted || block == c; }
  friend bool operator==(const SkipActivity&, const SkipActivity&) = default;
};

// coefficient x the product of the factors' values.
struct SkipTerm {
  B256 coefficient;
  std::vector<uint64_t> factors;
  SkipActivity activity;
};

// An eq-factored term with its eq factor removed, on its degree's segment.
struct SkipWeightedTerm {
  B256 coefficient;
  std::vector<uint64_t> factors;
  SkipActivity activity;
  SkipSegment segment;
};

struct SkipComposition {
  std::vector<SkipWeightedTerm> weighted;
  std::vector<SkipTerm> plain;
};

// Which sources a block reads: the gather list (block values, combination
// parts before their combination) and the extension list (values on the
// extension points), each with a slot per source (kNoSlot when absent) and an
// activity per source.
struct SkipLayout {
  static constexpr uint64_t kNoSlot = UINT64_MAX;
  std::vector<uint64_t> gather;
  std::vector<uint64_t> gather_slot;
  std::vector<uint64_t> extend;
  std::vector<uint64_t> extend_slot;
  std::vector<SkipActivity> gather_activity;
  std::vector<SkipActivity> extend_activity;
};

// The zerocheck point's eq weights split after k variables.
struct SkipEqWeights {
  std::vector<B256> rows;    // 2^k: eq of the first k coordinates, times the Eq scale
  std::vector<B256> blocks;  // 2^(n - k): eq of the others
};

// What every state reads, shared by all of them and borrowed for the whole
// zerocheck.
struct SkipRowContext {
  std::span<const PolyVariant> sources;
  // The sumcheck form of each source, through which block rows are read
  // exactly as the sumcheck kernels read them (combinations excepted).
  std::span<const ColumnSource> readers;
  SkipPlan plan;
  const SkipExtensionContext* extension = nullptr;
  const SkipComposition* composition = nullptr;
  const SkipLayout* layout = nullptr;
  const SkipEqWeights* eq = nullptr;  // none outside zerocheck mode
  std::span<const InlineSkipKernel* const> kernels;
  std::span<const SkipSegment> segments;
  const std::atomic<uint8_t>* cancel = nullptr;
  bool base_flag = false;  // also sum the weighted terms on the block rows
};

// What a finished state hands back.
struct SkipPartial {
  std::vector<B256> base;     // d 2^k
  std::vector<B256> stacked;  // skip_extension_total
};

class SkipRowState {
 public:
  // One scratch per kernel, in kernel order; the first kernel error is
  // returned, and a kernel that hands out no scratch is the invariant "sn01".
  static Result<SkipRowState> create(const SkipRowContext& context);

  // Adds block c's contributions. The cancel flag is read first. The state
  // keeps its first error for `finish`.
  Status run_block(uint64_t c);

  // Blocks first .. first + count - 1 (count at most `block_batch`), each
  // kernel taking them together; the same sums and the same error (the
  // lowest failing block's) as run_block on each in turn.
  Status run_blocks(uint64_t first, uint64_t count);
  uint64_t block_batch() const { return batch_; }

  // The accumulators, or the error that stopped the state; the work buffers
  // are released.
  Result<SkipPartial> finish() &&;

 private:
  explicit SkipRowState(const SkipRowContext& context) : ctx_(&context) {}

  // Block c's gathered rows, plain terms and weighted terms (into its stacked
  // buffer); the kernels' part and the eq weight come after.
  Status block_rows(uint64_t c, std::span<B256> stacked);
  // stacked times block c's eq weight, into the accumulator.
  void add_stacked(uint64_t c, std::span<B256> stacked);

  const SkipRowContext* ctx_;
  std::vector<std::unique_ptr<SkipScratch>> scratches_;
  // The blocks' rows, extensions and what is made of them: wiped when freed.
  WipingVector<B256> gathered_;
  WipingVector<B256> extended_;
  WipingVector<B256> work_a_, work_b_;
  WipingVector<B256> term_work_;  // max(2^k, (d - 1) 2^k): one term's values on a block's rows or points
  WipingVector<B256> stacked_;
  std::vector<B256> base_sums_;
  std::vector<B256> accumulator_;
  uint64_t block_size_ = 0;
  uint64_t extension_size_ = 0;
  uint64_t batch_ = 1;  // blocks a run_blocks call takes: the kernels' largest batch
  Status error_;
};

// The block kernel: run_block of the state.
Status skip_row_kernel(SkipRowState& state, uint64_t c);

// The largest block batch of the kernels (at least 1, at most
// kSkipMaxBlockBatch): the blocks a state takes at once.
inline constexpr uint64_t kSkipMaxBlockBatch = 4;
uint64_t skip_block_batch(std::span<const InlineSkipKernel* const> kernels);

// The term's factors without its first eq factor, and the widest lane width
// among them (at least 1); none when the term lies in an excluded range, is
// past the list, has no factors or no eq factor, or a remaining factor has no
// lane record (past the list or of the general kind).
struct SkipTermContext {
  std::span<const std::pair<uint64_t, uint64_t>> excluded;
  std::span<const CompositionTerm> terms;
  uint64_t eq_source = 0;
  std::span<const SkipSourceClass> lanes;
};
std::optional<std::pair<std::vector<uint64_t>, uint64_t>> term_without_eq(const SkipTermContext& context,
                                                                          uint64_t term);

}  // namespace morvat
