#pragma once

// Everything the kernels keep about one table's zerocheck or sumcheck while
// its rounds run: the column sources, the composition in the forms the round
// kernels read, the interpolation points and their Lagrange weights, the
// grouping of packed-bit sources, the inline kernels that replace part of the
// composition, the pending-challenge eq table of the lazy-fold window and the
// round counters. The driver builds it once, then per round asks for the
// round polynomial and binds the challenge, and at the end takes the final
// values. The state holds no claim.
//
// Only `bind` (and once, before the first round, the univariate skip through
// `replace_after_skip`) change a state's values; `round_poly` also keeps the
// rows of the packed groups the next bind would materialise, so one round
// runs at a time. Every other operation reads it, and several pool workers
// may read one state at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "platform/wiping_vector.h"
#include "program/inline_kernel.h"
#include "sumcheck/column_source.h"
#include "program/sumcheck_input.h"

namespace morvat {

struct RoundSlots;
struct RoundPlan;

// The rows of the packed groups that the next bind would materialise, as the
// round read them: the bind then folds them in place instead of summing
// every group's cells again over the doubled eq table. Member m of group g
// has rows [0, rows) at block + offset[g] + m stride[g].
struct KeptGroupRows {
  static constexpr size_t kNone = ~size_t{0};
  std::shared_ptr<B256> block;
  size_t entries = 0;
  uint64_t rows = 0;
  std::vector<size_t> offset;  // per group, kNone when the round keeps none of it
  std::vector<size_t> stride;
  uint64_t round = ~uint64_t{0};  // the round whose rows they are
  bool complete = false;          // every pair of that round written
};

// A coefficient as the round kernels store it: (c, c), one copy per lane, or
// absent when c is the B256 one (the multiplication is skipped).
using CoefficientPair = std::optional<B256Pair>;
CoefficientPair coefficient_pair(const B256& c);

// Consecutive eq terms [start, end) of one constraint root, none of them
// covered by an inline kernel; scale is the root's batching power (absent
// when it is one or the run has no root).
struct TermRun {
  CoefficientPair scale;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Packed-bit sources over one packed column (one width, one next-row flag,
// one length) that the kernels read together, one cell for all of them.
// Members read distinct coordinates.
struct PackedBitGroup {
  std::vector<uint64_t> members;  // source indices, in source order
  std::vector<uint8_t> bits;      // the coordinate each member reads
  uint64_t mask = 0;              // bit b set when a member reads coordinate b
  std::array<uint8_t, 64> position{};  // coordinate -> member position, 255 for none
  uint8_t width_code = 0;         // 0 B8, 1 B16, 2 B32, 3 B64

  // A bit of 64 or more is an internal fault; a repeated bit keeps the later
  // member in the position table.
  static PackedBitGroup create(std::vector<uint64_t> members, std::vector<uint8_t> bits, uint8_t width_code);
};

// For each k from m to the last point: (L_0(x_k), .., L_(m-1)(x_k)), L_j the
// Lagrange basis polynomial of the nodes x_0 .. x_(m-1). Empty when m covers
// every point.
std::vector<std::vector<B256>> lagrange_weights(uint64_t m, std::span<const B256> points);

struct ActiveSources {
  std::vector<uint64_t> singles;  // the marked singles, in order
  std::vector<uint8_t> groups;    // per group: 1 when a member is marked
};

// Propagates the marks (one byte per source) from every marked Combination to
// its members, walking from the last source to the first, then keeps the
// marked singles and flags the groups with a marked member.
ActiveSources select_active_sources(std::span<const ColumnSource> sources, std::span<const PackedBitGroup> groups,
                                    std::span<const uint64_t> singles, std::vector<uint8_t> marks);

// Each source's value at row 0 of its current rows (folded views read through
// pending_eq): after the last round, its single remaining value.
WipingVector<B256> final_values_of(std::span<const ColumnSource> sources, std::span<const B256> pending_eq);

// The given count, else the thread count of the pool the caller runs on.
uint64_t thread_count_or_pool(std::optional<uint64_t> count);

// The lazy-fold window the state picks for n variables without an override:
// 2 up to n = 12, then n - 10 up to 6, 6 up to n = 22, n - 16 above.
uint64_t default_fold_window(uint64_t num_vars);

// Interpolation point j: the B256 whose tower form is the integer j.
B256 interpolation_point(uint64_t j);

class SumcheckState {
 public:
  // Builds the state from a registry the caller has checked (window, Eq
  // source, skip size). The registry is only read and may be dropped
  // afterwards: the state copies every owned list it keeps. Broken registry
  // invariants are internal faults.
  static SumcheckState create(const SumcheckInput& registry, std::vector<std::unique_ptr<InlineKernel>> kernels);

  SumcheckState(SumcheckState&&) noexcept;
  SumcheckState& operator=(SumcheckState&&) noexcept;
  ~SumcheckState();

  // Binds the lowest remaining variable of every source to r (rows >= 2).
  // The last bind releases the rounds' work slots.
  void bind(const B256& r);

  // Each source's single remaining value, in source order.
  WipingVector<B256> final_values() const;

  // The current round's polynomial at x_0 .. x_degree, in tower form. claim
  // (polynomial form) is read once a variable is bound: then value 0 is
  // claim + value 1. Parallel in chunks on the pool when the round is large.
  std::vector<B256> round_poly(const B256& claim) const;

  // Adds one two-pair step into the accumulators (16 points, two lanes each):
  // plain sumcheck, the composition at every computed point into eq_acc;
  // zerocheck, the eq terms (and the scratch kernels) times the Eq weight into
  // eq_acc from the first eq point to eq_point_count - 1 and the plain terms
  // into plain_acc below point_count. lanes holds a record per source;
  // extensions is working storage of the same length.
  void accumulate_pair_lanes(std::span<const ColumnPair> lanes, std::span<B256Pair> extensions,
                             std::span<const std::unique_ptr<InlineScratch>> kernel_scratch, bool use_kernel_scratch,
                             unsigned first_eq_point, B256Pair* eq_acc, B256Pair* plain_acc) const;

  // The univariate skip's rewrite, once, before the first round: the sources
  // (already rewritten for the skip challenge) and the 2^k block weights,
  // which become the pending-challenge table of k bound variables.
  void replace_after_skip(std::vector<ColumnSource> sources, std::vector<B256> block_weights);

  // Values of source i at rows r and r + 1.
  B256Pair read_pair(uint64_t i, uint64_t r) const;

  const std::optional<uint64_t>& eq_source() const { return eq_source_; }
  const std::vector<ColumnSource>& sources() const { return sources_; }
  const std::vector<CompositionTerm>& terms() const { return terms_; }
  const std::vector<B256>& pending_eq() const { return pending_eq_; }
  const std::vector<B256>& points() const { return points_; }
  const std::vector<B256Pair>& point_pairs() const { return point_pairs_; }
  const std::vector<CoefficientPair>& term_coeff_pairs() const { return term_coeff_pairs_; }
  const std::vector<PackedBitGroup>& packed_groups() const { return packed_groups_; }
  const std::vector<uint64_t>& singles() const { return singles_; }
  const std::vector<uint32_t>& lift_slots() const { return lift_slots_; }
  uint64_t lift_slot_count() const { return lift_slot_count_; }
  const std::vector<CompositionTerm>& eq_terms() const { return eq_terms_; }
  const std::vector<CoefficientPair>& eq_term_coeff_pairs() const { return eq_term_coeff_pairs_; }
  const std::vector<TermRun>& eq_term_runs() const { return eq_term_runs_; }
  const std::vector<CompositionTerm>& plain_terms() const { return plain_terms_; }
  const std::vector<CoefficientPair>& plain_term_coeff_pairs() const { return plain_term_coeff_pairs_; }
  const std::vector<std::vector<B256>>& eq_extrapolation() const { return eq_extrapolation_; }
  const std::vector<std::vector<B256>>& extrapolation() const { return extrapolation_; }
  const std::vector<std::unique_ptr<InlineKernel>>& kernels() const { return kernels_; }
  const std::vector<uint32_t>& term_sources() const { return term_sources_; }
  const std::vector<uint32_t>& all_term_sources() const { return all_term_sources_; }
  const std::vector<uint64_t>& active_singles() const { return active_singles_; }
  const std::vector<uint8_t>& active_groups() const { return active_groups_; }
  const std::vector<uint64_t>& kernel_active_singles() const { return kernel_active_singles_; }
  const std::vector<uint8_t>& kernel_active_groups() const { return kernel_active_groups_; }
  const std::vector<uint8_t>& grouped() const { return grouped_; }
  uint64_t num_vars() const { return num_vars_; }
  uint64_t degree() const { return degree_; }
  uint64_t threads() const { return threads_; }
  uint64_t rows() const { return rows_; }
  uint64_t pending() const { return pending_; }
  uint64_t round() const { return round_; }
  uint64_t window() const { return window_; }
  uint64_t eq_point_count() const { return eq_point_count_; }
  uint64_t point_count() const { return point_count_; }

 private:
  SumcheckState() = default;
  void rebuild_lift_slots();
  // Points the plan's kept runs at a block for the groups this round reads
  // whose views the next bind materialises, when the block stays below its
  // budget.
  void keep_group_rows(RoundPlan& plan) const;

  std::optional<uint64_t> eq_source_;
  std::vector<ColumnSource> sources_;
  std::vector<CompositionTerm> terms_;
  std::vector<B256> pending_eq_;
  std::vector<B256> points_;
  std::vector<B256Pair> point_pairs_;
  std::vector<CoefficientPair> term_coeff_pairs_;
  std::vector<PackedBitGroup> packed_groups_;
  std::vector<uint64_t> singles_;
  std::vector<uint32_t> lift_slots_;
  uint64_t lift_slot_count_ = 0;
  std::vector<CompositionTerm> eq_terms_;
  std::vector<CoefficientPair> eq_term_coeff_pairs_;
  std::vector<TermRun> eq_term_runs_;
  std::vector<CompositionTerm> plain_terms_;
  std::vector<CoefficientPair> plain_term_coeff_pairs_;
  std::vector<std::vector<B256>> eq_extrapolation_;
  std::vector<std::vector<B256>> extrapolation_;
  std::vector<std::unique_ptr<InlineKernel>> kernels_;
  std::vector<uint32_t> term_sources_;
  std::vector<uint32_t> all_term_sources_;
  std::vector<uint64_t> active_singles_;
  std::vector<uint8_t> active_groups_;
  std::vector<uint64_t> kernel_active_singles_;
  std::vector<uint8_t> kernel_active_groups_;
  std::vector<uint8_t> grouped_;
  uint64_t num_vars_ = 0;
  uint64_t degree_ = 1;
  uint64_t threads_ = 1;
  uint64_t rows_ = 1;
  uint64_t pending_ = 0;
  uint64_t round_ = 0;
  uint64_t window_ = 2;
  uint64_t eq_point_count_ = 2;
  uint64_t point_count_ = 2;
  // One work slot a thread, kept from round to round: each worker's scratch
  // is allocated and first touched once a sumcheck, not once a round.
  std::unique_ptr<RoundSlots> round_slots_;
  // Written by the rounds (each chunk its own rows), read by the next bind.
  mutable std::unique_ptr<KeptGroupRows> kept_;
};

}  // namespace morvat
