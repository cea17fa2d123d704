#pragma once

// The skip column kernels: for the constraints compiled into them, the batched
// constraint polynomial sum_i alpha_i C_i of one block of 2^k rows on the
// extension points of the skip domain, computed in a lane field L (B16, B32,
// B64 or B128) that holds every cell and quotient coefficient the constraints
// read. Per block: the block's cells are read into L, lane columns are packed
// W to an element and extended over the cosets by the lane drivers, each
// constraint is evaluated point by point in L and weighted by the lane
// coordinates of alpha_i, and only at the end are the coordinate sums turned
// back into B256 values and added into the stacked output.
//
// The skip round builds the kernel (skip/skip_round.h); afterwards it is read
// only. Every index in its records lies inside what it indexes; a record that
// breaks that is an internal fault, not an error.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "field/lane_ntt_split16.h"
#include "platform/wiping_vector.h"
#include "skip/extension_plan.h"
#include "skip/lane_field.h"
#include "skip/packable_field.h"
#include "skip/skip_kernel.h"

namespace morvat {

template <class L>
class SkipColumnKernel final : public InlineSkipKernel {
 public:
  using Traits = LaneFieldTraits<L>;

  // A PackedBit or PackedBitNext source whose tower coordinates feed lane
  // columns (targets: (lane column, coordinate)) or raw lane groups.
  struct UnpackRecord {
    std::vector<std::pair<uint64_t, uint64_t>> targets;
    uint64_t source = 0;
  };

  enum class ColumnKind : uint64_t {
    Source = 0,       // the source's cell, in L
    UnpackedBit = 1,  // written by the unpack step
    NotRow = 2,       // 0 on `row`, else 1
    IsRow = 3,        // 1 on `row`, else 0
    Combination = 4,  // sum of coefficient x an earlier column
  };

  struct LaneColumnRecord {
    ColumnKind kind = ColumnKind::Source;
    uint64_t row = 0;
    std::vector<std::pair<uint64_t, L>> terms;
    uint64_t source = 0;
  };

  // At most W lane columns (or W consecutive coordinates of one unpack record)
  // extended together over `cosets` cosets; lane l, coset c, point r at
  // offset + l cosets 2^k + c 2^k + r of the extension buffer.
  struct LaneGroupRecord {
    bool gathered = true;
    uint64_t raw = 0;    // unpack record of a raw group
    uint64_t shift = 0;  // its first coordinate
    uint64_t first = 0;  // group_columns[first, end) of a gathered group
    uint64_t end = 0;
    uint64_t cosets = 1;
    uint64_t offset = 0;
  };

  // A row-indicator factor: in block `block` the selector extension, in other
  // blocks 0 (is_row: the term vanishes) or 1.
  struct SelectorRecord {
    uint64_t block = 0;
    uint64_t extension = 0;
    bool is_row = true;
  };

  struct TermRecord {
    std::vector<uint64_t> factors;  // extension-buffer offsets
    std::vector<SelectorRecord> selectors;
    std::optional<L> coefficient;
    // Further factors, each the sum of the X values at these offsets.
    std::vector<std::vector<uint64_t>> sums;
  };

  // Evaluated on the X = hi - lo points of its stacked segment [lo, hi).
  struct ConstraintRecord {
    std::vector<TermRecord> terms;
    uint64_t lo = 0;
    uint64_t hi = 0;
  };

  std::vector<ExtensionPlan<L>> plans;  // plans[j]: cosets 1 .. j + 1
  std::vector<UnpackRecord> unpack_sources;
  std::vector<LaneColumnRecord> lane_columns;
  std::vector<uint64_t> group_columns;
  std::vector<LaneGroupRecord> lane_groups;
  std::vector<std::vector<L>> selector_extensions;  // (d - 1) 2^k each
  std::vector<ConstraintRecord> constraints;
  std::vector<std::pair<uint64_t, uint64_t>> point_ranges;  // distinct segments, by lo
  std::vector<PackedLanes<L>> weight_coords;  // words_per_point per constraint
  std::vector<B256> coord_basis;         // T_(L j), j < 256 / L
  // B16, when every segment is whole 16-point units: for constraint i and
  // coordinate j at i 16 + j, x -> tower form of (coordinate j of alpha_i) x,
  // the weighting's map in split form (field/split16_weights.h). Empty
  // otherwise.
  std::vector<SplitMulTable16> weight_tables;
  SkipPlan plan;
  uint64_t ext_len = 0;
  uint64_t words_per_point = Traits::kWordsPerPoint;

  // True for the plan the kernel was built for; the sources are not read.
  bool matches(std::span<const PolyVariant> sources, const SkipPlan& plan) const override;
  Result<std::unique_ptr<SkipScratch>> make_scratch(const SkipPlan& plan) const override;
  // Errors, all before anything is written: a scratch of another member
  // (invariant "sn01"); a source that cannot be read for a row of the block,
  // or whose cells do not fit L ("skip", "sn02"); a lane driver that refuses
  // its buffers ("skip", "ss06").
  Status evaluate(std::span<const PolyVariant> sources, uint64_t block, SkipScratch& scratch,
                  std::span<B256> out) const override;

  // Blocks evaluate_blocks takes at once: B16 in split form can take up to
  // kMaxBlockBatch, its weighting tables then read once for all of them
  // (every other kernel takes one). Unless set, two where the tables pass
  // kBatchTableBytes, else one: SHA-256's tables are some 3 MB, read from L3
  // for every block, and two blocks a pass cut its skip round by a tenth on
  // one thread (AMD Zen 3), though each block of a batch has its own
  // extension buffer; small tables stay in cache and gain nothing.
  static constexpr uint64_t kMaxBlockBatch = 2;
  static constexpr uint64_t kBatchTableBytes = uint64_t{1} << 20;
  std::optional<uint64_t> blocks_at_once;
  uint64_t block_batch() const override;
  // The same errors, all before anything is written.
  Status evaluate_blocks(std::span<const PolyVariant> sources, uint64_t first, uint64_t count, SkipScratch& scratch,
                         std::span<B256> out, uint64_t stride) const override;
};

// The per-worker buffers of one member, zero when made (eight arrays as the
// kernels read them, and one of B256 for the recombination), for batches of
// up to `blocks` blocks: the arrays marked "a block" hold one region a block
// of the batch, the others serve the blocks in turn. They hold the witness's
// cells and what is made of them, so they are wiped when freed.
template <class L>
class SkipKernelScratch final : public SkipScratch {
 public:
  uint64_t blocks = 1;
  WipingVector<uint64_t> raw_cells;         // unpack records x 2^k
  WipingVector<L> lane_values;              // lane columns x 2^k
  WipingVector<PackedLanes<L>> packed_rows;      // 2^k
  WipingVector<PackedLanes<L>> ntt_work;         // 2^(k+1)
  WipingVector<L> extensions;               // ext_len a block
  WipingVector<L> term_product;             // (d - 1) 2^k
  WipingVector<L> constraint_values;        // (d - 1) 2^k a block
  WipingVector<L> sum_values;               // 2 (d - 1) 2^k: two sum factors of a term
  WipingVector<L> accumulators;             // a block: coordinate j of stacked point p at j total + p
  WipingVector<uint32_t> wide;              // B16: the same sums unreduced, reduced into them at the end
  static constexpr uint64_t kWeightBatch = 8;
  WipingVector<L> batch_values;             // B16, a block: kWeightBatch (d - 1) 2^k, the constraints weighted together
  WipingVector<uint8_t> weight_indices;     // B16, a block: their shuffle indices, 8 bytes a point
  WipingVector<B256> recombined;           // (d - 1) 2^k: one segment's sums in tower form, then converted
};

// The cell of a Source lane column at a row brought into L, as the column
// kernels read it (`Strided` past its buffer is a failure here, not zero).
template <class L>
std::optional<L> skip_source_cell(const PolyVariant& source, uint64_t row);

}  // namespace morvat
