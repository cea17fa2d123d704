#pragma once

// The SHA-256 chiplet's inline kernel: the chiplet's 480 r + 40 roots
// evaluated by hand in a table's zerocheck rounds.
//
//   - evaluate: per point and group of row pairs, the listed columns brought
//     to the point in a KernelScratch, then eval_rows: the SHA-256 word
//     functions bit position by bit position over the gathered words, every
//     root weighted by its coefficient.
//   - evaluate_packed: 64 row pairs a mask, in the first round while every
//     bit cell is a raw B32 or Bit column (sha256_packed_rows.h), and in
//     rounds 1 and 2 while the bit cells are lazily folded views of their
//     raw columns (sha256_folded_rows.h), and after that, once every cell
//     is an owned vector, one pass of the per-pair evaluation over the table
//     (sha256_owned_rows.h).
//   - no univariate-skip form.
//
// After wiring, every entry named a position below is an index into
// `columns` (the sorted claim slots the kernel reads), which is also the
// order of the scratch's value array.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "program/inline_kernel.h"
#include "program/sumcheck_input.h"

namespace morvat {

// The 29 words one round reads, 32 current-row bit cells each (bit 0, weight
// 1, first): 0-7 the state window a..h, 8 w[t+14], 9 w[t+9], 10 w[t+1],
// 11 w[t], 12-21 the round's carry words 0..9, 22 k, 23 ch, 24 maj, 25 new
// a, 26 new e, 27 w[t] (the W of T1), 28 the new schedule word.
struct Sha256RoundWiring {
  std::array<std::array<uint32_t, 32>, 29> words{};
};

class Sha256Kernel final : public InlineKernel {
 public:
  void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n, std::span<B256Pair> out,
                size_t first, InlineScratch& scratch) const override;
  std::pair<uint64_t, uint64_t> root_range() const override { return {root_start, root_end}; }
  std::span<const uint32_t> columns() const override { return column_list; }
  std::unique_ptr<InlineScratch> make_scratch() const override;
  bool supports_packed(uint64_t bound, const ColumnSource* sources, size_t source_count) const override;
  void evaluate_packed(const PackedRoundArgs& args) const override;

  // start_value plus the coefficient-weighted sum of every root, with the
  // cells' values at one point given in column order.
  B256Pair eval_rows(std::span<const B256Pair> values) const;

  // Builds `column_list` from every slot entry and renumbers the entries to
  // positions in it.
  void wire();

  // alpha_(480 r + j) times the embedding of the B32 cell d.
  B256 transition_term(unsigned j, uint32_t d) const {
    const B256* t = transition_tables.data() + 128 * j;
    B256 acc = B256::zero();
    for (unsigned n = 0; n < 8; ++n) acc += t[16 * n + ((d >> (4 * n)) & 15)];
    return acc;
  }

  // Fields, in the kernel's order; read only once wired.
  std::array<uint32_t, 16> msg_next{};
  std::array<uint32_t, 16> msg_src{};
  B256Pair start_value{};
  std::array<uint32_t, 8> in_next{};
  std::array<uint32_t, 8> out{};
  std::array<uint32_t, 8> out_next{};
  std::array<uint32_t, 8> fin{};
  uint64_t root_start = 0;
  uint64_t root_end = 0;
  std::vector<Sha256RoundWiring> blocks;
  std::vector<B256Pair> alpha_pairs;
  std::vector<B256> alphas;
  // Each alpha as (a0, K a1, a0 + a1), the form the wide products use.
  std::vector<std::array<B128, 3>> alpha_ops;
  // For transition root 480 r + j: alpha times the B32 embedding of nibble value v at nibble n, at
  // 128 j + 16 n + v: a difference of two B32 cells weighted by its alpha is
  // eight table reads.
  std::vector<B256> transition_tables;
  std::vector<uint32_t> column_list;
  uint32_t not_last = 0;
  uint32_t is_last = 0;
};

// The catalogue's KernelFactory of the r-round entry: null unless the
// chiplet builds, exactly 480 r + 40 coefficients arrive with more boundaries
// than that, and every cell the kernel reads has a claim slot.
std::unique_ptr<Sha256Kernel> sha256_kernel_factory(uint64_t rounds_per_row, const ColumnHashMap& cells,
                                                    std::span<const B256> coefficients,
                                                    std::span<const uint64_t> root_bounds);

}  // namespace morvat
