#include <algorithm>

#include "field/mul_batch.h"
#include "platform/parallel.h"
#include "platform/parallel_zeroed.h"
#include "skip/eq_tables.h"
#include "table/internal/eval_eq.h"

namespace morvat::detail {

namespace {

// From this many coordinates on, the table is the tables of its low and its
// high half multiplied entry by entry across the pool: one product an entry
// and one join, where doubling takes a join a coordinate.
constexpr size_t kSplitFrom = 14;
// The skip's expansion faults past this many; larger points go to it.
constexpr size_t kMostCoordinates = 58;

}  // namespace

std::vector<B256> eval_eq_table(std::span<const B256> point) {
  if (point.size() < kSplitFrom || point.size() > kMostCoordinates) return eq_table_expand(point);
  const size_t low_vars = point.size() / 2;
  const std::vector<B256> low = eq_table_expand(point.first(low_vars));
  const std::vector<B256> high = eq_table_expand(point.subspan(low_vars));
  std::vector<B256> out;
  par::resize_zeroed(out, low.size() * high.size());
  // Entry h 2^low_vars + l is low[l] high[h]: coordinate c on bit c.
  par::for_each_index(high.size(), [&](size_t h) {
    scale_b256_batch(low.data(), high[h], out.data() + h * low.size(), low.size());
  });
  return out;
}

}  // namespace morvat::detail
