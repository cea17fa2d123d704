#pragma once

// The LogUp helper commitment: every table's helper columns and claims,
// split into B128 planes for the helper group of the fold pool.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bus/helper_columns.h"
#include "bus/lookup_bus_points.h"
#include "bus/rank_clock.h"
#include "commit/fold_pool.h"
#include "commit/mask_seeds.h"
#include "commit/merkle_tree.h"
#include "platform/result.h"
#include "program/transcript.h"
#include "program/permutation_check.h"
#include "program/poly_variant.h"

namespace morvat {

// One table as the helper commitment reads it.
struct LogUpTableInput {
  std::span<const PolyVariant> columns;        // one per column of the table
  std::span<const PermutationCheck> endpoints;  // the table's own
  uint64_t sumcheck_degree = 0;                // of its TableShape
  uint64_t num_vars = 0;                       // from the fold pool
  std::span<const std::optional<RankClock>> rank_clocks;
};

// lo[r] = bytes 0..15 and hi[r] = bytes 16..31 of h[r]; planes shorter than h
// fail with ("logup", "h value does not split into B128 planes").
Status split_h_planes(std::span<const B256> h, std::span<B128> lo, std::span<B128> hi);

// The table's helper columns: none for a table without endpoints, otherwise
// one slot after the other (pair_bus_helpers at the table's degree), each
// slot's values written straight into its two planes. gamma and beta in
// polynomial form.
Result<std::optional<HelperColumns>> table_helper_columns(const LogUpTableInput& table, const B256& gamma,
                                                          const B256& beta, const LookupBusPoints& points);

// The helper columns of every table (chiplet tables in program order, then
// the main table), each at its height in the fold pool: the per-table step of
// the helper commitment. gamma and beta as squeezed (tower form). The first
// failing table's error ends it.
Result<std::vector<std::optional<HelperColumns>>> all_helper_columns(std::span<const LogUpTableInput> tables,
                                                                     const FoldPool& pool, const B256& gamma,
                                                                     const B256& beta, const LookupBusPoints& points);

// derive_seed(table key, "logup_h", 0) for every table key, in order.
std::vector<SecretKey> derive_helper_keys(std::span<const SecretKey> table_keys);

// What the helper commitment hands back: the tables' helper columns and
// claims, the helper keys and the helper group's tree; every key wipes itself
// when dropped.
struct LogUpCommitment {
  std::vector<std::optional<HelperColumns>> helper_columns;  // table order
  std::vector<SecretKey> helper_keys;                         // one per table key
  std::optional<MerkleTree> tree;                             // absent without a helper group
  std::optional<SecretKey> fold_mask_key;                     // zero knowledge only
};

// The LogUp helper commitment. Tables (and their keys) in table order: the
// chiplet tables in program order, then the main table; gamma and beta as
// squeezed. Every table's helper columns, the helper keys
// derive_seed(table key, "logup_h", 0), with zero knowledge the fold_mask key
// (otp_key on a copy of the transcript), then the pool's kind-1 group
// committed over the helper planes' and mask units' streams and its root
// absorbed under "logup_h_root". Without a kind-1 group nothing is committed
// and nothing absorbed.
Result<LogUpCommitment> commit_logup_h(std::span<const LogUpTableInput> tables, const FoldPool& pool,
                                       std::span<const SecretKey> table_keys, const B256& gamma, const B256& beta,
                                       const LookupBusPoints& points, Transcript& transcript, bool zero_knowledge,
                                       std::span<const uint8_t, 32> seed, const std::atomic<uint8_t>* cancel);

}  // namespace morvat
