/*
 * Computes the LogUp helper values table by table, splits them into B128 planes and commits those
 * in the pool's helper group. commit_logup_h drives the sequence: all_helper_columns has
 * table_helper_columns fill each table's planes, the helper keys are derived, mask streams are
 * built from planes and keys, and the Merkle root is absorbed last. Tables, table keys and pool
 * tables are matched by position, so they must share one order. An error returned on the way
 * leaves the root unabsorbed.
 */
#include "bus/logup_commit.h"

#include "bus/logup_values.h"
#include "commit/group_commit.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"
#include "program/pair_bus_helpers.h"
#include "program/transcript.h"

namespace morvat {

Status split_h_planes(std::span<const B256> h, std::span<B128> lo, std::span<B128> hi) {
  // Planes may be longer than h; entries past h.size() are left untouched.
  if (lo.size() < h.size() || hi.size() < h.size())
    return ProverError::protocol("logup", "h value does not split into B128 planes");
  for (size_t r = 0; r < h.size(); ++r) {
    lo[r] = h[r].c0;
    hi[r] = h[r].c1;
  }
  return {};
}

Result<std::optional<HelperColumns>> table_helper_columns(const LogUpTableInput& table, const B256& gamma,
                                                          const B256& beta, const LookupBusPoints& points) {
  const std::vector<HelperSlot> slots = pair_bus_helpers(table.endpoints, table.sumcheck_degree);
  if (slots.empty()) return std::optional<HelperColumns>();
  // Bounds the shift and keeps the plane sizes in range: one slot at 57 variables already takes
  // 2^58 values of 16 bytes.
  if (table.num_vars >= 58) internal_fault("LogUp helper planes of a table too tall to hold");
  const uint64_t rows = uint64_t{1} << table.num_vars;
  HelperColumns hc;
  hc.planes.resize(2 * slots.size() * rows);
  for (uint64_t j = 0; j < 2 * slots.size(); ++j) hc.plane_ranges.emplace_back(j * rows, (j + 1) * rows);
  const LogUpTableContext ctx{gamma, beta, table.columns, table.rank_clocks};
  for (size_t s = 0; s < slots.size(); ++s) {
    // With 4 rows, slot 1 has its low halves at 8..11 and its high halves at 12..15, matching
    // plane_ranges entries 2 and 3.
    B128* lo = hc.planes.data() + 2 * s * rows;
    B128* hi = lo + rows;
    // Chunks are written by one worker each; a split failure cannot happen
    // with planes of the table's height, and would be a fault here.
    Result<B256> claim = helper_slot_pass(slots[s], ctx, table.endpoints, points, rows,
                                          [&](uint64_t r0, std::span<const B256> h) {
                                            Status st = split_h_planes(h, {lo + r0, rows - r0}, {hi + r0, rows - r0});
                                            if (!st.ok()) internal_fault("LogUp helper chunk past its planes");
                                          });
    if (!claim.ok()) return std::move(claim).error();
    hc.claims.push_back(*claim);
  }
  return std::optional<HelperColumns>(std::move(hc));
}

Result<std::vector<std::optional<HelperColumns>>> all_helper_columns(std::span<const LogUpTableInput> tables,
                                                                     const FoldPool& pool, const B256& gamma,
                                                                     const B256& beta, const LookupBusPoints& points) {
  if (pool.tables.size() != tables.size()) internal_fault("LogUp tables and fold-pool tables differ in number");
  // Converted once here for all tables; callers must pass the tower form, or the conversion would
  // be applied twice.
  const B256 g = tower_to_poly(gamma), b = tower_to_poly(beta);
  std::vector<std::optional<HelperColumns>> out;
  out.reserve(tables.size());
  for (size_t t = 0; t < tables.size(); ++t) {
    LogUpTableInput table = tables[t];
    // The height comes from the pool, replacing whatever num_vars the input held; the change is
    // made on a copy, as the inputs are const.
    table.num_vars = pool.tables[t].num_vars;
    Result<std::optional<HelperColumns>> hc = table_helper_columns(table, g, b, points);
    if (!hc.ok()) return std::move(hc).error();
    out.push_back(std::move(hc).value());
  }
  return out;
}

std::vector<SecretKey> derive_helper_keys(std::span<const SecretKey> table_keys) {
  std::vector<SecretKey> keys;
  keys.reserve(table_keys.size());
  for (const SecretKey& k : table_keys) {
    std::array<uint8_t, 32> h = derive_seed(k.span(), "logup_h", 0);
    keys.emplace_back(h);
    // The SecretKey has been built from h by now, so the plain stack copy of the key bytes is
    // wiped before the next round.
    secure_wipe_object(h);
  }
  return keys;
}

Result<LogUpCommitment> commit_logup_h(std::span<const LogUpTableInput> tables, const FoldPool& pool,
                                       std::span<const SecretKey> table_keys, const B256& gamma, const B256& beta,
                                       const LookupBusPoints& points, Transcript& transcript, bool zero_knowledge,
                                       std::span<const uint8_t, 32> seed, const std::atomic<uint8_t>* cancel) {
  if (table_keys.size() != tables.size()) internal_fault("LogUp tables and table keys differ in number");
  LogUpCommitment out;
  Result<std::vector<std::optional<HelperColumns>>> columns = all_helper_columns(tables, pool, gamma, beta, points);
  if (!columns.ok()) return std::move(columns).error();
  out.helper_columns = std::move(columns).value();
  out.helper_keys = derive_helper_keys(table_keys);
  // Derived before the root is absorbed, so the transcript state it sees does not include the
  // helper commitment.
  if (zero_knowledge) out.fold_mask_key = otp_key(seed, transcript, kFoldMaskKeyLabel);

  const FoldGroup* group = pool.find_group(1);
  if (group == nullptr) return out;
  std::vector<std::optional<HelperPlanes>> planes;
  planes.reserve(out.helper_columns.size());
  for (const std::optional<HelperColumns>& hc : out.helper_columns) {
    if (!hc) {
      // A table without helper columns keeps an empty entry, so that planes stay aligned with the
      // tables and helper keys.
      planes.emplace_back();
      continue;
    }
    // Only a view of the planes: out.helper_columns must stay in place until the commitment is
    // done.
    planes.push_back(HelperPlanes{{hc->planes.data(), hc->planes.size()}, hc->plane_ranges});
  }
  Result<std::vector<MaskStream>> streams = build_eval_mask_streams(
      pool, planes, out.helper_keys, out.fold_mask_key ? &*out.fold_mask_key : nullptr);
  if (!streams.ok()) return std::move(streams).error();
  // The selected pointers refer to entries of streams, which therefore has to outlive
  // commit_polynomials.
  Result<std::vector<const MaskStream*>> selected = select_mask_streams(*group, *streams, pool.trace_unit_count());
  if (!selected.ok()) return std::move(selected).error();
  Result<MerkleTree> tree = commit_polynomials(pool, *group, *selected, cancel);
  if (!tree.ok()) return std::move(tree).error();
  const Digest root = tree->root();
  transcript.absorb_bytes("logup_h_root", root);
  out.tree = std::move(tree).value();
  return out;
}

}  // namespace morvat
