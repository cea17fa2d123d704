#pragma once

// The inline kernel of the Modexp chiplet: a hand-written evaluator of all
// 3,684 roots of the Modexp circuit. The factory locates, in the table's
// claim-slot map, the cell of every column the roots read; afterwards every
// list and single field of the kernel holds positions into `columns` (the
// ascending, repeat-free claim slots), so one gather per evaluation point
// serves every root.
//
// Evaluation (modexp_root_sum) computes the roots in the circuit's order,
// each weighted by its root challenge:
//   0, 1               gap carry booleans
//   2 .. 17            the 16 unused top bits of carry_hi
//   18 .. 657          ten limb rules per limb
//   658                the acc word; 659 .. 664 the selected limbs
//   665 + 1,428k ..    side k (word chain, squarings, product chains, column
//                      sums, carry singles, carries, position equations)
//   3,521 .. 3,683     digit chains, selected-limb chains, gap addition

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "chiplets/arith/modexp_chiplet.h"
#include "chiplets/arith/pair_buffer.h"
#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "program/inline_kernel.h"
#include "program/sumcheck_input.h"

namespace morvat {

using PositionList = std::vector<uint32_t>;

// One side's positions (k = 0: acc_word * mul; k = 1: quot_word * modulus).
struct ModexpKernelSide {
  PositionList word_bits;  // 64
  PositionList limb_bits;  // 32 bits of each of the 64 limbs of Y[k]: 2,048
  PositionList word_exp;   // 32
  PositionList word_sq;    // 31
  PositionList prod;       // 1,024
  PositionList tops;       // next row: the last column of each product chain, 64
  PositionList colsum, colsum_next, colsum_high, colsum_high_next;  // 64 each
  uint64_t side = 0;
  std::array<uint64_t, 4> carry_index{};  // 2k, 2k + 1, 4 + 2k, 5 + 2k
  uint32_t carry_in_lo = 0, carry_in_hi = 0, carry_mid_lo = 0, carry_out_lo = 0, carry_mid_hi = 0,
           carry_out_hi = 0;
  uint32_t carry_in_lo_next = 0, carry_in_hi_next = 0;
};

// The kernel's constant lane pairs, in one 64-byte aligned block: one, zero,
// T32, GEN1 = g + 1, P32ONE = P_32 + 1, then P_i + 1 for i = 0 .. 127.
namespace modexp_const {
inline constexpr size_t kOne = 0, kZero = 1, kT32 = 2, kGen1 = 3, kP32One = 4, kPowers = 5, kCount = 5 + 128;
}  // namespace modexp_const

class alignas(64) ModexpKernel final : public InlineKernel {
 public:
  // None unless there are exactly 3,684 root challenges and more than 3,684
  // root positions, and every cell the roots read has a claim slot.
  static std::optional<ModexpKernel> create(const ModexpChiplet& chiplet, const ColumnHashMap& cells,
                                            std::span<const B256> alphas, std::span<const uint64_t> root_positions);

  void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                std::span<B256Pair> out, size_t first, InlineScratch& scratch) const override;
  std::pair<uint64_t, uint64_t> root_range() const override { return {root_start, root_end}; }
  std::span<const uint32_t> columns() const override { return columns_; }
  std::unique_ptr<InlineScratch> make_scratch() const override;

  const B256Pair& one_pair() const { return constants[modexp_const::kOne]; }
  const B256Pair& zero_pair() const { return constants[modexp_const::kZero]; }
  const B256Pair& t32_pair() const { return constants[modexp_const::kT32]; }
  const B256Pair& gen1_pair() const { return constants[modexp_const::kGen1]; }
  const B256Pair& p32one_pair() const { return constants[modexp_const::kP32One]; }
  const B256Pair& power_pair(size_t i) const { return constants.at(modexp_const::kPowers + i); }

  // The three accessors of the position equations: the last gathered value
  // of digit_exp[d], of carry_shift[c] (c < 8), and of sel_exp[t] on side 1
  // (one_pair on side 0). An empty list or c >= 8 is an internal fault.
  B256Pair digit_exp_last(std::span<const B256Pair> values, size_t d) const;
  B256Pair carry_shift_last(std::span<const B256Pair> values, size_t c) const;
  B256Pair sel_exp_last_or_one(std::span<const B256Pair> values, const ModexpKernelSide& side, size_t t) const;

  std::array<PositionList, 8> carry_exp;    // 34 each
  std::array<PositionList, 8> carry_bits;   // the 70 bits of carry c
  std::array<PositionList, 8> carry_shift;  // 16 each
  PairBuffer constants;                     // modexp_const layout
  PairBuffer alpha_pairs;                   // 3,684
  std::array<PositionList, 4> digit_exp;    // 16 each
  std::array<PositionList, 4> digit_bits;   // 32 each
  std::array<PositionList, 6> limbs;        // base, acc, mul, modulus, out, gap: 64 each
  std::array<PositionList, 6> limbs_next;
  std::array<ModexpKernelSide, 2> sides;
  std::array<PositionList, 6> sel_exp;   // 16 each
  std::array<PositionList, 6> sel_bits;  // 32 each
  uint64_t root_start = 0, root_end = 0;
  PositionList carry_hi_top;  // bits 48 .. 63 of carry_hi
  PositionList phase;         // 32
  PositionList sel_limbs;     // 6
  uint32_t gap_carry_in = 0, gap_carry_mid = 0, gap_carry_in_next = 0;
  uint32_t block_end = 0, block_link = 0, init_row = 0, mul_switch = 0, acc_word = 0;

 private:
  ModexpKernel() = default;
  std::vector<uint32_t> columns_;
};

// Sum over r of alpha_pairs[r] C_r, C_r root r of the circuit evaluated on the
// gathered values (one lane pair per entry of the kernel's columns), lane by
// lane. Fewer values than columns is an internal fault. Runs at the kernel
// level in use (field/dispatch.h): the portable body, or the AVX2 bodies (one
// of them for values all in B128, as in a table's first round).
B256Pair modexp_root_sum(const ModexpKernel& kernel, std::span<const B256Pair> values);

// The KernelFactory of the catalogue entry: a fresh chiplet and its kernel,
// or none.
std::unique_ptr<InlineKernel> modexp_kernel_factory(const ColumnHashMap& cells, std::span<const B256> alphas,
                                                    std::span<const uint64_t> root_positions);

}  // namespace morvat
