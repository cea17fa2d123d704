#pragma once

// The inline kernel of the integer arithmetic chiplet: the chiplet's 7n
// per-bit roots (its roots 27 .. 27 + 7n - 1, n the operand width), evaluated
// by hand from the claim slots of the operand, result and carry bits and the
// six operation flags. Kernel root j is chiplet root 27 + j:
//
//   3i, 3i+1, 3i+2 (i < n)         sum, carry and borrow of bit i
//   3n+3i, 3n+3i+1, 3n+3i+2        and, xor and not of bit i
//   6n, 6n+i (i >= 1)              less-than: result bit 0 = the final borrow,
//                                  the other result bits 0
//
// The chiplet's other roots stay with the generic evaluator. Built once per
// table and shared read-only by the round workers.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "chiplets/arith/pair_buffer.h"
#include "field/binary_field.h"
#include "program/inline_kernel.h"
#include "program/sumcheck_input.h"

namespace morvat {

class IntArithKernel final : public InlineKernel {
 public:
  // The slot lists must hold n entries each and the alphas 7n (internal
  // faults otherwise; the factory always matches them). n is at most 64.
  static IntArithKernel create(uint64_t n, std::vector<uint64_t> val_a_slots, std::vector<uint64_t> val_b_slots,
                               std::vector<uint64_t> val_res_slots, std::vector<uint64_t> carry_slots,
                               const std::array<uint64_t, 6>& flag_slots, std::vector<B256> alphas,
                               uint64_t root_start, uint64_t root_end);

  void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                std::span<B256Pair> out, size_t first, InlineScratch& scratch) const override;
  std::pair<uint64_t, uint64_t> root_range() const override { return {root_start_, root_end_}; }
  std::span<const uint32_t> columns() const override { return columns_; }
  std::unique_ptr<InlineScratch> make_scratch() const override;

  uint64_t n() const { return n_; }
  std::span<const B256Pair> alpha_cells() const { return alpha_cells_.span(); }
  const std::array<uint64_t, 6>& flag_slots() const { return flag_slots_; }

 private:
  IntArithKernel() = default;

  std::vector<uint64_t> val_a_slots_;
  std::vector<uint64_t> val_b_slots_;
  std::vector<uint64_t> val_res_slots_;
  std::vector<uint64_t> carry_slots_;
  PairBuffer alpha_cells_;
  std::vector<uint32_t> columns_;
  uint64_t n_ = 0;
  std::array<uint64_t, 6> flag_slots_{};
  uint64_t root_start_ = 0;
  uint64_t root_end_ = 0;
  // The slots above as positions in columns_, the scratch's value order.
  std::vector<uint32_t> positions_;
};

// The KernelFactory of the catalogue entries: the kernel for a table whose
// cells map to claim slots by `cells` (the chiplet's own virtual columns),
// or none when a bit or flag cell has no slot, the alphas number fewer than
// 7n + 27 or the root bounds no more than 7n + 27.
std::unique_ptr<InlineKernel> int_arith_kernel_factory(uint64_t bit_width, const ColumnHashMap& cells,
                                                       std::span<const B256> alphas,
                                                       std::span<const uint64_t> root_bounds);

}  // namespace morvat
