#pragma once

// The per-pair work of one round: for a range of row pairs of a state, the
// sums that make up the round polynomial at every interpolation point. Two
// pairs are read per step (two lanes), narrow columns are lifted 128 rows at
// a time, packed-bit groups are read one cell for all their members, and
// each step goes to SumcheckState::accumulate_pair_lanes. The round
// polynomial runs the evaluator once over all pairs, or once per chunk on the
// pool with a scratch per work slot.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "platform/poison_mutex.h"
#include "platform/wiping_vector.h"
#include "program/inline_kernel.h"
#include "sumcheck/sumcheck_state.h"

namespace morvat {

// How a zerocheck round evaluates its inline kernels: once over the whole
// table (packed), inside every step with a scratch object each (scratch), or
// not at all (no kernels, or a plain sumcheck).
enum class KernelMode : uint8_t { Neither, Packed, Scratch };

// The work buffers of one evaluator, kept by a work slot between chunks.
struct RoundScratch {
  WipingVector<ColumnPair> pair_lanes;  // per source: rows 2p, 2p + 2 (y0) and 2p + 1, 2p + 3 (y1)
  WipingVector<B256Pair> extensions;    // per source: its value at the current point, per lane
  WipingVector<B256> lifted;            // 128 rows per narrow source, by lift slot
  std::vector<std::unique_ptr<InlineScratch>> kernel_scratch;
  // The blocked path: rows of a block of pairs per read source, and the
  // per-pair working columns of the used sources.
  WipingVector<B256> block_rows;
  WipingVector<B256> block_work;
};

// Eq weights of one Eq source read by the round: the eq polynomial without
// its first coordinate at pair p is low[p mod 2^bits] times the high factor
// of p >> bits, so a pair costs one product instead of one per coordinate.
struct EqPairTable {
  uint64_t source = 0;
  unsigned bits = 0;
  std::vector<B256> low;
  // Only W = even + odd is read (the zerocheck weight): the pair lanes then
  // hold (W, 0) and the products with the first coordinate are skipped.
  bool weight_only = false;
};

// What one round fixes before any pair is read; shared read-only by every
// chunk of the round.
struct RoundPlan {
  uint64_t pairs = 0;
  unsigned first_eq_point = 2;
  KernelMode mode = KernelMode::Neither;
  std::span<const uint64_t> list;          // singles read per step
  std::span<const uint8_t> group_flags;    // empty: every group
  std::vector<EqPairTable> eq_tables;
  std::vector<int32_t> eq_table_of;        // per source: its table, or -1
  size_t result_len = 0;                   // 2 point_count (zerocheck) or degree + 1

  // Without per-step kernels the evaluator works a block of pairs at a time,
  // column by column, with the field's batch products (the same sums, in
  // another order of field additions). `blocked` selects that path.
  bool blocked = false;
  uint64_t block_pairs = 64;
  std::vector<uint64_t> block_groups;      // groups whose members are read
  std::vector<uint64_t> block_fill;        // other sources read, ascending
  std::vector<int32_t> block_slot;         // per source: its row block, or -1
  std::vector<uint32_t> block_used;        // sources extended to the points
  int32_t weight_table = -1;               // the Eq table of a weight-only zerocheck Eq source
  // Subset-sum tables of the pending-challenge table, for the folded groups
  // (their rows then cost one table read per eight pending entries).
  std::vector<B256> pending_tables;
  // A pending table of one, two or four entries: its 2^width subset sums
  // (entry s: the entries at the set bits of s), padded to 16; else empty.
  std::vector<B256> pending_subsets;

  // Per group (empty: none): where the evaluators copy the rows they read of
  // each member (member m's row i at base + m stride + i), for the bind.
  struct KeptRun {
    B256* base = nullptr;
    uint64_t stride = 0;
  };
  std::vector<KeptRun> kept;
};

RoundPlan plan_round(const SumcheckState& state);

// The sums over pairs [a, b) only: zerocheck, point_count eq sums then
// point_count plain sums; plain sumcheck, degree + 1 sums. The scratch may
// come from any earlier range, round or state; the pair lanes it read are
// zeroed again before it returns.
std::vector<B256> evaluate_pair_range(const SumcheckState& state, const RoundPlan& plan, uint64_t a, uint64_t b,
                                      RoundScratch& scratch);

// The blocked path of evaluate_pair_range (taken when plan.blocked).
std::vector<B256> evaluate_pair_blocks(const SumcheckState& state, const RoundPlan& plan, uint64_t a, uint64_t b,
                                       RoundScratch& scratch);

// A work slot: a lock around one scratch.
using WorkSlot = PoisonMutex<RoundScratch>;

// The work slots of one state, one a thread (at least one), shared by all its
// rounds. A scratch keeps only working values between chunks and rounds (its
// pair lanes all zero), so which slot a chunk runs on changes no value.
struct RoundSlots {
  std::vector<std::unique_ptr<WorkSlot>> slots;
  explicit RoundSlots(uint64_t threads);
};

// The sums of chunk c ([c chunk, min((c + 1) chunk, pairs))) on the slot of
// the running worker (its index modulo the state's threads). The chunk only
// try-locks its slot and starts no parallel work while holding it: when the
// slot is busy (another worker with the same index modulo the thread count,
// or a steal nested inside a kernel's own wait) it runs on a scratch of its
// own, which changes no value. A poisoned slot is the fault "sc01".
std::vector<B256> round_poly_chunk(const SumcheckState& state, const RoundPlan& plan, uint64_t chunk,
                                   std::span<std::unique_ptr<WorkSlot>> slots, uint64_t c);

// The pair lanes of pair `first` (lane A) and first + min(1, count - 1)
// (lane B) for the members of the flagged groups and then the listed
// sources, each through ColumnSource::read_pair.
void load_pair_lanes(const SumcheckState& state, uint64_t first, uint64_t count, std::span<const uint64_t> list,
                     std::span<const uint8_t> group_flags, bool all_groups, std::span<ColumnPair> lanes);

}  // namespace morvat
