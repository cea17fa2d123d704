/*
 * Gathers bus heights, cuts a bus's point down to one table's size, and expands the cut point into
 * a weight for each row. Heights come first, since they fix how many coordinates a point has. The
 * weights are then built per table from the finished points, which are converted from tower to
 * polynomial form on the way.
 */
#include "bus/lookup_bus_points.h"

#include <bit>

#include "field/b256_vector_ops.h"
#include "field/tower_basis.h"

namespace morvat {

void collect_lookup_bus_heights(std::span<const PermutationCheck> endpoints, uint64_t rows,
                                std::map<std::string, uint64_t, std::less<>>& heights) {
  for (const PermutationCheck& e : endpoints) {
    if (e.spec.kind != BusKind::Lookup) continue;
    // A new bus starts at height 0, so the maximum below also serves its first endpoint.
    uint64_t& h = heights.try_emplace(e.bus_id, 0).first->second;
    h = std::max(h, rows);
  }
}

Result<LookupPoint> lookup_bus_point(const LookupBusPoints& points, std::string_view bus_id, uint64_t rows) {
  auto it = points.find(bus_id);
  if (it == points.end()) return ProverError::protocol("LogUp", "lookup bus spec missing r_bus point");
  const std::vector<B256>& r = it->second;
  // The count of trailing zeros is log2 only when rows is a power of two; for 0 it is 64.
  const size_t n = static_cast<size_t>(std::countr_zero(rows));
  if (r.size() < n) return ProverError::protocol("LogUp", "r_bus shorter than table num_vars");
  LookupPoint p;
  p.factor = B256::one();
  // With four coordinates and rows = 4, the factor is (1 + r[2])(1 + r[3]). A table as tall as the
  // bus skips the loop and keeps a factor of one.
  for (size_t j = n; j < r.size(); ++j) p.factor = p.factor * (B256::one() + tower_to_poly(r[j]));
  p.coordinates.reserve(n);
  for (size_t j = 0; j < n; ++j) p.coordinates.push_back(tower_to_poly(r[j]));
  return p;
}

namespace {

// Halves below this size are doubled on the calling thread.
constexpr size_t kParallelHalf = 1 << 14;

// factor x eq(row, coordinates) over 2^n rows, entry by entry as the eq tables
// are built: each coordinate doubles the filled prefix.
std::vector<B256> weight_vector(const LookupPoint& p, uint64_t rows) {
  std::vector<B256> w(rows);
  w[0] = p.factor;
  for (size_t b = 0; b < p.coordinates.size(); ++b) {
    const size_t g = size_t{1} << b;
    const B256 r = p.coordinates[b], s = B256::one() + r;
    if (g < kParallelHalf) {
      for (size_t i = 0; i < g; ++i) {
        // The upper entry must be written first, because the next line overwrites w[i]. One
        // coordinate r turns [f] into [f(1 + r), f r].
        w[i + g] = w[i] * r;
        w[i] = w[i] * s;
      }
    } else {
      mul_b256_slices_parallel({w.data(), g, kParallelHalf}, {w.data() + g, g, kParallelHalf}, r, s);
    }
  }
  return w;
}

}  // namespace

Result<LookupWeights> lookup_bus_points(std::span<const PermutationCheck> endpoints, uint64_t rows,
                                        const LookupBusPoints& points) {
  LookupWeights out;
  for (const PermutationCheck& e : endpoints) {
    // Weights depend only on the bus id and the row count, so further endpoints on the same bus
    // reuse the first result.
    if (e.spec.kind != BusKind::Lookup || out.contains(e.bus_id)) continue;
    Result<LookupPoint> p = lookup_bus_point(points, e.bus_id, rows);
    if (!p.ok()) return p.error();
    out.emplace(e.bus_id, weight_vector(*p, rows));
  }
  return out;
}

}  // namespace morvat
