#pragma once

// The Keccak chiplet's inline kernel: the 1,600 round constraints evaluated
// by hand in a table's zerocheck rounds, in place of the generic evaluation
// of their lowered terms.
//
//   - evaluate: per group of row pairs (two lanes), every cell read as
//     value + t slope; the constraint sum is held as Q0 + t Q1 + t^2 Q2 and
//     gated by the selector once per point.
//   - evaluate_packed: the first two rounds, while the state bits are still
//     views of the packed lane columns: 64 row pairs a 64-bit word
//     (keccak_packed_rows.h).
//   - skip_kernel: the kernel itself, as the univariate skip's kernel of the
//     same constraints for blocks of 64 rows over B8 (keccak_skip.h).
//
// Slots are claim slots (indices into the table's column sources); state bit
// (x, y, z) is entry 320 x + 64 y + z of the slot tables, which is also its
// root's index.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "program/inline_kernel.h"
#include "program/sumcheck_input.h"
#include "skip/skip_kernel.h"
#include "skip/skip_plan.h"

namespace morvat {

class KeccakKernel final : public InlineKernel, public InlineSkipKernel {
 public:
  using BitSlots = std::array<uint64_t, 1600>;

  // KeccakKernel::new. Exactly 1,600 coefficients (an internal fault
  // otherwise); the round-constant lists follow from the round-flag slots.
  KeccakKernel(const BitSlots& current_slots, const BitSlots& next_slots, const std::array<uint64_t, 24>& round_flag_slots,
               uint64_t selector_slot, std::span<const B256> coefficients, uint64_t root_start, uint64_t root_end);

  void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n, std::span<B256Pair> out,
                size_t first, InlineScratch& scratch) const override;
  std::pair<uint64_t, uint64_t> root_range() const override { return {root_start_, root_end_}; }
  std::span<const uint32_t> columns() const override { return columns_; }
  std::unique_ptr<InlineScratch> make_scratch() const override;
  bool supports_packed(uint64_t bound, const ColumnSource* sources, size_t source_count) const override;
  void evaluate_packed(const PackedRoundArgs& args) const override;
  const InlineSkipKernel* skip_kernel() const override { return this; }

  // The skip kernel (keccak_skip.cc): blocks of 2^6 rows, d = 4, B8 lanes.
  bool matches(std::span<const PolyVariant> sources, const SkipPlan& plan) const override;
  Result<std::unique_ptr<SkipScratch>> make_scratch(const SkipPlan& plan) const override;
  Status evaluate(std::span<const PolyVariant> sources, uint64_t block, SkipScratch& scratch,
                  std::span<B256> out) const override;
  // A batch of blocks shares one pass over the quadratic sums' tables
  // (keccak_skip.h: how many blocks).
  uint64_t block_batch() const override;
  Status evaluate_blocks(std::span<const PolyVariant> sources, uint64_t first, uint64_t count, SkipScratch& scratch,
                         std::span<B256> out, uint64_t stride) const override;

  std::span<const B256Pair> coefficient_pairs() const { return coefficient_pairs_; }
  // Coefficient l as (c0, K c1, c0 + c1): a product by it is three B128
  // products, by t^2 = t + K (c x = (c0 x0 + K c1 x1) + ((c0 + c1)(x0 + x1)
  // + c0 x0) t).
  std::span<const std::array<B128, 3>> coefficient_ops() const { return coefficient_ops_; }
  std::span<const B256> coefficients() const { return coefficients_; }
  const BitSlots& current_slots() const { return current_slots_; }
  const BitSlots& next_slots() const { return next_slots_; }
  // For bit z, round_constant_flag_counts()[z] slots of the flags of the
  // rounds whose constant sets bit z, in increasing round order.
  const std::array<std::array<uint64_t, 15>, 64>& round_constant_flags() const { return round_constant_flags_; }
  const std::array<uint64_t, 64>& round_constant_flag_counts() const { return round_constant_flag_counts_; }
  uint64_t selector_slot() const { return selector_slot_; }
  const std::array<uint64_t, 24>& round_flag_slots() const { return round_flag_slots_; }
  // The skip's AVX2 tables of the coefficients (quadratic sums 1.6 MB, row
  // sums 200 KB), made by the first caller and shared by every worker's
  // scratch.
  std::shared_ptr<const std::vector<uint8_t>> skip_quad_tables() const;
  std::shared_ptr<const std::vector<uint8_t>> skip_row_tables() const;

 private:
  void make_skip_tables() const;
  struct SkipTables {
    std::once_flag once;
    std::shared_ptr<const std::vector<uint8_t>> quad;
    std::shared_ptr<const std::vector<uint8_t>> rows;
  };
  std::unique_ptr<SkipTables> skip_tables_ = std::make_unique<SkipTables>();
  std::vector<B256Pair> coefficient_pairs_;
  std::vector<B256> coefficients_;
  std::vector<std::array<B128, 3>> coefficient_ops_;
  std::vector<uint32_t> columns_;
  BitSlots current_slots_;
  BitSlots next_slots_;
  std::array<std::array<uint64_t, 15>, 64> round_constant_flags_{};
  std::array<uint64_t, 64> round_constant_flag_counts_{};
  uint64_t selector_slot_ = 0;
  std::array<uint64_t, 24> round_flag_slots_{};
  uint64_t root_start_ = 0;
  uint64_t root_end_ = 0;
};

// The catalogue's KernelFactory: the slots of every state bit at the current
// and the next row, of round flags 0 .. 23 and of round_active, looked up in
// the placement's map; at least 1,600 coefficients and 1,601 root
// boundaries (the range is boundaries 0 and 1,600). Null when anything is
// missing: the table then keeps the generic evaluation.
std::unique_ptr<KeccakKernel> keccak_kernel_factory(const ColumnHashMap& cells, std::span<const B256> coefficients,
                                                    std::span<const uint64_t> root_bounds);

}  // namespace morvat
