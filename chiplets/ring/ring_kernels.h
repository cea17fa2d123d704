#pragma once

// The inline kernels of the polynomial-ring chiplets: PolyArithKernel and
// NttKernel evaluate every root of their chiplet's circuit (the whole root
// range, in circuit order) from claim slots located once, at construction.
// The gadget roots (modular products, modular additions, range checks, the
// zero bits and the NTT's butterfly selection) go through the bit-level row
// evaluators; the roots on whole coefficient values (packs, accumulators,
// copies, registers, activity) through the value-level roots.
//
// Rounds 2 on evaluate two row pairs at a time in lane pairs (evaluate).
// Rounds 0 and 1 take the packed path when the sources allow it
// (supports_packed): the bit columns are read straight from their packed B32
// words and 64 row pairs are evaluated bit-sliced, the alphas added into
// per-lane tables at the residuals' set bits, and only the value-level roots
// cost field products per pair.
//
// Both kernels share the record tail, the scratch and the drivers; they
// differ in their heads and their root blocks. Built once per table, shared
// read-only by the round workers; each worker has its own scratch.
//
// Faults (messages "internal error: entered unreachable code: " + tag, the
// scratch one excepted): "kn01" a scratch of another kernel, "kn02" to "kn07"
// a column source of a kind supports_packed excludes.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "chiplets/ring/internal/aligned_vector.h"
#include "chiplets/ring/internal/ring_types.h"
#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "field/binary_field.h"
#include "program/inline_kernel.h"
#include "program/limb_gadgets.h"
#include "program/sumcheck_input.h"

namespace morvat {

// One term of the NTT kernel's selector-gated linear sum.
struct LinearTerm {
  uint64_t slot = 0;
  B256 coefficient;
};

// What both ring kernels hold besides their heads.
class RingKernelBase : public InlineKernel {
 public:
  std::pair<uint64_t, uint64_t> root_range() const override { return {root_start, root_end}; }
  std::span<const uint32_t> columns() const override { return columns_; }
  std::unique_ptr<InlineScratch> make_scratch() const override;
  const InlineSkipKernel* skip_kernel() const override { return nullptr; }

  // Head fields common to both.
  std::vector<ConstDigit> q_digits;
  uint32_t q = 0;
  uint64_t output_count = 0;
  uint64_t coef_bits = 0;
  uint64_t zero_list = 0;
  std::vector<uint64_t> pack_groups;
  std::vector<std::vector<uint64_t>> slot_lists;
  std::vector<uint64_t> value_slots;

  // The tail.
  ring::AlignedVector<B256Pair> bit_weight_pairs;
  std::vector<B256> bit_weights;
  ring::AlignedVector<B256Pair> alpha_pairs;
  std::vector<B256> alphas;
  // Each alpha as the operands (a0, K a1, a0 + a1) of a product by it.
  std::vector<std::array<B128, 3>> alpha_products;
  std::vector<LinearTerm> linear_terms;
  uint64_t root_start = 0;
  uint64_t root_end = 0;

  // Positions in columns() of each slot list's and value slot's claim slot.
  const std::vector<std::vector<uint32_t>>& list_positions() const { return list_positions_; }
  const std::vector<uint32_t>& value_positions() const { return value_positions_; }

  // The tail from the head: bit weights, alphas, columns and positions, the
  // root range; false when a claim slot does not fit 32 bits.
  bool finish_tail(std::span<const B256> alphas, uint64_t start, uint64_t end);

 protected:
  std::vector<uint32_t> columns_;
  std::vector<std::vector<uint32_t>> list_positions_;
  std::vector<uint32_t> value_positions_;
};

class PolyArithKernel final : public RingKernelBase {
 public:
  // The head from a built chiplet and the table's slot map; none when a cell
  // the kernel reads has no claim slot.
  static std::unique_ptr<PolyArithKernel> create(const PolyArithChiplet& chiplet, uint32_t q, const ColumnHashMap& cells);

  void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n, std::span<B256Pair> out,
                size_t first, InlineScratch& scratch) const override;
  bool supports_packed(uint64_t bound, const ColumnSource* sources, size_t source_count) const override;
  void evaluate_packed(const PackedRoundArgs& args) const override;

  std::array<ring::ReductionGroup, 4> reduce_groups{};
  uint64_t in_a0 = 0, in_a1 = 0, in_b0 = 0, in_b1 = 0, in_acc0 = 0, in_acc1 = 0, in_gamma = 0;
  std::array<ring::ProductLayout, 5> product_layouts{};
  uint64_t mid0 = 0, out0 = 0, mid1 = 0, out1 = 0;
  std::array<uint64_t, 10> root_offsets{};
};

class NttKernel final : public RingKernelBase {
 public:
  static std::unique_ptr<NttKernel> create(const NttChiplet& chiplet, uint32_t q, const ColumnHashMap& cells);

  void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n, std::span<B256Pair> out,
                size_t first, InlineScratch& scratch) const override;
  bool supports_packed(uint64_t bound, const ColumnSource* sources, size_t source_count) const override;
  void evaluate_packed(const PackedRoundArgs& args) const override;

  std::array<ring::ReductionGroup, 2> reduce_groups{};
  uint64_t v_a = 0, v_b = 0, v_x = 0, v_y = 0, v_addend = 0, v_sum = 0, v_diff = 0, diff_range_borrow = 0;
  ring::ProductLayout product_layout{};
  std::array<uint64_t, 7> root_offsets{};

  static constexpr uint64_t kSelectorSlot = 6;  // value slot of sel_inverse
};

// The root offsets from a kernel's located lists (entries as in the kernels'
// root_offsets).
std::array<uint64_t, 10> poly_arith_root_offsets(const PolyArithKernel& kernel, uint64_t zero_roots);
std::array<uint64_t, 7> ntt_root_offsets(const NttKernel& kernel, uint64_t zero_roots);

// The KernelFactory of the PolyArith entries: none when the chiplet does not
// build, a cell has no claim slot, the alphas are not one per root of the
// chiplet or the root bounds have no entry past the last root.
std::unique_ptr<InlineKernel> poly_arith_kernel_factory(uint64_t outputs, bool copy, const ColumnHashMap& cells,
                                                        std::span<const B256> alphas,
                                                        std::span<const uint64_t> root_bounds);
// The same for the NTT entries.
std::unique_ptr<InlineKernel> ntt_kernel_factory(const NttParams& params, const ColumnHashMap& cells,
                                                 std::span<const B256> alphas, std::span<const uint64_t> root_bounds);

}  // namespace morvat
