#pragma once

// The evaluation batch's view of the committed polynomials, and its lanes.
//
// A pool polynomial has u variables: 2^(u - v) slots of 2^v rows, each slot
// holding at most one committed unit (its stream's column of that index).
// Every table claims, for each of its committed columns, the values of the
// column's slices at the table's claim point (and their next-row values for a
// column with the next-row flag); a column sits in one slot of one pool
// polynomial. `build_eval_lanes` gives every pool polynomial of lane kind
// other than 2 an `EvalLane` and, for the first polynomial of each of a
// table's polynomial ranges, computes from the committed data
//
//   A = sum over the range's claims of m_F (value_F + b_t next value_F),
//
// a column's value being the sum over its rows of the row weight times the
// row's cell (a narrow column's weights through its type's weight map). The
// evaluation-claim sumcheck (table/eval_sumcheck.h) then proves the sum of
// all lanes' A.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "commit/large_array.h"
#include "commit/mask_stream.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/secure_wipe.h"
#include "platform/wiping_vector.h"
#include "program/column_type.h"
#include "table/eval_weights.h"

namespace morvat {

// One pool polynomial: u, v, its lane kind (2: no lane) and the stream kind
// its unit stream must carry.
struct EvalPolynomial {
  uint64_t vars = 0;
  uint64_t row_vars = 0;
  uint8_t lane_kind = 0;
  uint8_t stream_kind = 0;
};

// A claim slot of a table: kind word (0 the value only, 1 the next-row value
// too) and, for a next-row slot, its index among the next-row claims.
struct EvalClaimSlot {
  uint64_t kind = 0;
  uint64_t index = 0;
};

// A committed column of a table: a packed column whose slice j occupies bits
// j w .. j w + w - 1 of a 128-bit unit (w the bit width of its type);
// positions[j] is the claim slot of slice j. Placed columns sit in slot
// `slot` of pool polynomial `poly`.
struct EvalColumn {
  uint8_t next_row = 0;
  ColumnType type = ColumnType::B128;
  std::vector<uint64_t> positions;
  bool placed = false;
  uint64_t poly = 0;
  uint64_t slot = 0;
};

struct EvalTable {
  uint64_t row_vars = 0;                  // k: the table has 2^k rows
  std::vector<EvalClaimSlot> claim_slots;  // P of them, one claimed value each
  uint64_t next_row_claims = 0;           // Q
  std::vector<EvalColumn> columns;
  uint64_t own_poly = 0;
  uint64_t run_begin = 0, run_end = 0;  // its further polynomials
  std::optional<uint64_t> extra_poly;
};

// What the evaluation batch reads of the pool (built from the FoldPool in
// table/eval_batch.cc, where the mapping is written).
struct EvalPoolView {
  std::vector<EvalPolynomial> polys;
  std::vector<EvalTable> tables;
  uint64_t block_challenges = 0;  // Rb
  uint64_t rounds = 0;            // R, the rounds of the evaluation-claim sumcheck
  uint64_t second_rounds = 0;     // R2: an opening table keeps R2 - s leading variables
  bool narrow = false;            // some column of some table is not B128
};

// One table's claim: its point (the 2^s skip weights, then the remaining
// coordinates) and its claimed values (polynomial form, hidden with pad
// entries with zero knowledge): the P values at the point, then the Q
// next-row values.
struct EvalClaimRecord {
  std::span<const B256> skip_weights;
  std::span<const B256> point;
  std::span<const B256> values;
};

// One table's claim coefficients: b_t for its next-row claims and m_t[F] per
// column (zero for an unplaced one).
struct EvalCoefficients {
  B256 next_row;
  std::vector<B256> columns;
};

// A pool polynomial's weights of one key: one weight per slot.
struct SlotWeights {
  EvalKey key;
  std::vector<B256> weights;
};

// The slot weights of the polynomials [first, end) of one range.
struct PolynomialRangeWeights {
  uint64_t first = 0, end = 0;
  std::vector<std::vector<SlotWeights>> lists;
};

// The rows of a deferred item, recomputed on both passes over them: weight a
// at row x is the claim point's row weight, low[x mod |low|] high[x div
// |low|] (low: the skip weights times the eq table of the point's first
// coordinates, skip weight fastest; high: the eq table of the rest), seen
// through the type's weight map (none for B128) and, for a next-row key, plus
// the next-row coefficient times the previous row's (cyclically); row sum b
// is the slot-weighted sum of the range's unit rows.
struct DeferredRows {
  struct RowSums {
    const MaskStream* stream = nullptr;
    std::vector<SlotEntry> entries;
    SlotProductTables tables;
  };
  std::shared_ptr<const std::vector<B256>> low, high;
  std::shared_ptr<const TypeWeightMap> map;  // null for B128
  bool next_row = false;
  B256 next_coefficient;
  std::vector<RowSums> sums;
  uint64_t rows = 0;
};

// LargeAllocator's blocks, wiped before they are freed: for row sums, which
// hold values of the witness.
template <class T>
struct WipingLargeAllocator : LargeAllocator<T> {
  using value_type = T;
  WipingLargeAllocator() = default;
  template <class U>
  WipingLargeAllocator(const WipingLargeAllocator<U>&) noexcept {}
  void deallocate(T* p, size_t n) noexcept {
    secure_wipe_block(p, n * sizeof(T));
    LargeAllocator<T>::deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingLargeAllocator&, const WipingLargeAllocator<U>&) noexcept {
    return true;
  }
};

// An item's vectors. Made at a table's length, or half of it, and written in
// full by the pass that makes them: like LargeVector, a resize leaves the
// new values as the storage holds them, so that nothing zeroes a block on
// one thread and large blocks are faulted in as huge pages by the writers.
using ItemWeights = LargeVector<B256>;
using ItemRowSums = std::vector<B256, WipingLargeAllocator<B256>>;

// A lane's item: weights a and the slot-combined unit rows b (or, after the
// switch, the slot weights and slot values). A deferred item holds neither
// for its first `defer_rounds` rounds: one pass over its rows, before the
// first round, sums over blocks of 2^defer_rounds rows the products of a's
// and b's values extended to {0, 1, inf} on each bit of the block (inf the
// sum over the bit), and each deferred round's dots (`round_dots`, those of
// the next round) follow from these sums and the challenges bound so far. a
// and b are made, already folded, once `defer_rounds` challenges are bound.
// No pass keeps its weights: they are made again from the claim point, as
// the row sums are from the units, which on a pool costs less than a
// full-length block faulted in, filled and folded.
struct EvalItem {
  ItemWeights a;
  ItemRowSums b;
  std::shared_ptr<const DeferredRows> deferred;
  std::vector<B256> bound;
  uint64_t defer_rounds = 0;
  std::array<B256, 3> round_dots{};
  WipingVector<B256> block_sums;  // 3^defer_rounds while deferred
};

// The pair dots (pair_dots_b256) of the next round of a lane's deferred
// items (one table's, with the same bound challenges), into their
// round_dots: before the first round in one pass over the rows, which keeps
// the block sums, later from them. The unit streams' read errors.
Status deferred_round_dots(std::span<EvalItem> items);
// Binds the next challenge of a lane's deferred items: their next round's
// dots, or, at their last deferred round, a and b made folded by every bound
// challenge (the deferral ends). The unit streams' read errors.
Status bind_deferred(std::span<EvalItem> items, const B256& r);

struct EvalLane {
  // Rows: row rounds over its items; Companion: another polynomial of a
  // range, waiting for its first polynomial's switch; Slots: slot rounds over
  // one item; Finished. Unset only while the lanes are built.
  enum Kind : uint64_t { Rows = 0, Companion = 1, Slots = 2, Finished = 3, Unset = 4 };

  uint64_t kind = Unset;
  std::vector<EvalItem> items;
  std::vector<WipingVector<B256>> slot_row_sums;  // Slots, Finished: 2^h per slot
  B256 final0, final1;                            // Finished
  B256 running_sum;
  B256 running_factor = B256::one();
  uint64_t companion_first = 0, companion_end = 0;
  std::vector<SlotWeights> slot_weights;
  std::vector<EvalKey> keys;  // one per item (Rows)
  uint64_t start_round = 0;   // s = R - u
  uint64_t row_rounds = 0;    // k
  uint64_t slot_rounds = 0;   // u - k
  uint64_t row_bound = 0;     // h
};

// Table t's slot weights over the polynomials [first, end): for each placed
// column F in one of them, m_t[F] added at its slot under its key.
PolynomialRangeWeights alloc_claim_accumulators(const EvalPoolView& pool, uint64_t table,
                                                std::span<const B256> coefficients, uint64_t first, uint64_t end);

// One lane per pool polynomial of lane kind other than 2, in polynomial
// order. Errors: Invariant "ev02" (a lane left unset), "ev03" (a range
// polynomial past the lanes), "ev14" (a key without a type vector), "ev15"
// (a range of unequal variable counts), ("evaluator", "ev04") from a type
// weight map, and the unit streams' read errors.
Result<std::vector<EvalLane>> build_eval_lanes(const EvalPoolView& pool, std::span<const EvalClaimRecord> claims,
                                               std::span<const EvalCoefficients> coefficients,
                                               std::span<const MaskStream* const> streams,
                                               std::span<const B256> mixing);

// The sum of a[i] b[i] over i < min(|a|, |b|), in pieces of at least 1024.
B256 parallel_dot_product(std::span<const B256> a, std::span<const B256> b);

}  // namespace morvat
