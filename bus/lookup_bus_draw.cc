/*
 * Collects the largest height of each Lookup bus from the main table and the chiplet tables,
 * checks them, and turns them into random points. The id-ordered map drives both transcript loops,
 * so the order in which endpoints are listed does not affect the draw. Every id and height is
 * absorbed before the first squeeze, which makes each point depend on the whole set of buses.
 */
#include "bus/lookup_bus_draw.h"

#include <bit>

#include "platform/internal_fault.h"

namespace morvat {

Result<LookupBusPoints> draw_lookup_bus_points(std::span<const PermutationCheck> main_endpoints, uint64_t main_rows,
                                               std::span<const ChipletDef> chiplets,
                                               std::span<const ColumnTrace> chiplet_traces, Transcript& transcript) {
  std::map<std::string, uint64_t, std::less<>> heights;
  collect_lookup_bus_heights(main_endpoints, main_rows, heights);
  const size_t pairs = std::min(chiplets.size(), chiplet_traces.size());
  for (size_t i = 0; i < pairs; ++i) {
    const uint64_t nv = chiplet_traces[i].num_vars();
    if (nv >= 64) internal_fault("chiplet trace of 2^64 rows or more");
    collect_lookup_bus_heights(chiplets[i].permutation_checks, uint64_t{1} << nv, heights);
  }
  // For n = 8, 8 ^ 7 = 15 exceeds 7 and passes; for n = 6, 6 ^ 5 = 3 does not exceed 5 and fails.
  // Zero wraps to all ones on both sides and fails as well.
  for (const auto& [id, n] : heights)
    if (!((n ^ (n - 1)) > n - 1))
      return ProverError::protocol("transcript", "lookup bus N_max must be a non-zero power of two");

  auto id_bytes = [](const std::string& id) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  };
  transcript.absorb_u64("lookup_bus_count", heights.size());
  for (const auto& [id, n] : heights) {
    transcript.absorb_bytes("lookup_bus_id", id_bytes(id));
    transcript.absorb_u64("lookup_bus_n_max", n);
  }
  LookupBusPoints points;
  for (const auto& [id, n] : heights) {
    transcript.absorb_bytes("lookup_bus_id", id_bytes(id));
    std::vector<B256> coords;
    // A height of 8 gives three squeezes. A height of 1 gives none, but the bus still gets an
    // entry with an empty point, so later lookups find it.
    const int k = std::countr_zero(n);
    coords.reserve(static_cast<size_t>(k));
    for (int j = 0; j < k; ++j) coords.push_back(transcript.squeeze_b256("r_bus"));
    points.emplace(id, std::move(coords));
  }
  return points;
}

}  // namespace morvat
