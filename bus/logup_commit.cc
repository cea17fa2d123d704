#include "bus/logup_commit.h"

#include "bus/logup_values.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"
#include "program/pair_bus_helpers.h"
#include "program/transcript.h"

namespace morvat {

Status split_h_planes(std::span<const B256> h, std::span<B128> lo, std::span<B128> hi) {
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
  if (table.num_vars >= 58) internal_fault("LogUp helper planes of a table too tall to hold");
  const uint64_t rows = uint64_t{1} << table.num_vars;
  HelperColumns hc;
  hc.planes.resize(2 * slots.size() * rows);
  for (uint64_t j = 0; j < 2 * slots.size(); ++j) hc.plane_ranges.emplace_back(j * rows, (j + 1) * rows);
  const LogUpTableContext ctx{gamma, beta, table.columns, table.rank_clocks};
  for (size_t s = 0; s < slots.size(); ++s) {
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
  const B256 g = tower_to_poly(gamma), b = tower_to_poly(beta);
  std::vector<std::optional<HelperColumns>> out;
  out.reserve(tables.size());
  for (size_t t = 0; t < tables.size(); ++t) {
    LogUpTableInput table = tables[t];
    table.num_vars = pool.tables[t].num_vars;
    Result<std::optional<HelperColumns>> hc = table_helper_columns(table, g, b, points);
    if (!hc.ok()) return std::move(hc).error();
    out.push_back(std::move(hc).value());
  }
  return out;
}

WipingVector<LogUpKey> derive_helper_keys(std::span<const LogUpKey> table_keys) {
  WipingVector<LogUpKey> keys;
  keys.reserve(table_keys.size());
  for (const LogUpKey& k : table_keys) {
    LogUpKey h = derive_seed(k, "logup_h", 0);
    keys.push_back(h);
    secure_wipe_object(h);
  }
  return keys;
}

}  // namespace morvat
