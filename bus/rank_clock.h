#pragma once

// Rank clocks: the key slot of an ordered bus's EmitRank source. The i-th row
// an endpoint emits (in row order) carries g^(o + i), g the rank generator and
// o the emissions of the earlier endpoints on its side, so the labels of one
// side are distinct across all its endpoints.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "program/ordered_buses.h"
#include "program/permutation_check.h"

namespace morvat {

// The rank clock record of one endpoint of an ordered bus.
struct RankClock {
  RowRuns runs;         // the rows its selector emits in its table
  uint64_t offset = 0;  // emissions of earlier endpoints on the same side
  uint64_t num_vars = 0;
  friend bool operator==(const RankClock&, const RankClock&) = default;
};

// One optional record per endpoint of a table, in endpoint order; endpoints of
// buses that are not ordered have none.
using TableRankClocks = std::vector<std::optional<RankClock>>;

// The pipeline's rank assignment over tables of known height, in the order
// given (the main table first, then the chiplet tables): the plan is walked in
// order and each endpoint's offset is its side's running total. A table
// without a height fails with ("emit_rank", "rank clocks need the height of
// every table"); the planning, selector and count errors pass through. One
// list per table, in the order given.
Result<std::vector<TableRankClocks>> assign_rank_clocks(std::span<const OrderedBusTable> tables);

// Adds scale x g^(o + i) to the i-th emitted row of the buffer (2^num_vars
// values). A buffer of another length fails with ("emit_rank", "clock buffer
// length differs from the table height") before anything is written.
Status fill_rank_clock(const RankClock& clock, std::span<B256> buffer, const B256& scale);

// A record the walks below can use: Rows ascending, every run's ones below its
// stride. Anything else is an internal fault (the planner never builds one).
void check_rank_clock(const RankClock& clock);

// The same for rows r0 .. r0 + |out| - 1 only: out[i] gets the clock's value
// at row r0 + i added. Chunks of one buffer filled this way in any order give
// what fill_rank_clock gives.
void add_rank_clock_rows(const RankClock& clock, uint64_t r0, std::span<B256> out, const B256& scale);

// One column per clock source of the endpoints (endpoint order, then source
// order) over `rows` rows: RowIndexLeBytes(n) holds the row-index value of
// r mod 2^(8 min(n, 8)), RowIndexByte(i) that of byte i of r, EmitRank the
// endpoint's rank clock (("emit_rank", "ordered bus spec has no rank clock")
// when it has none).
Result<std::vector<std::vector<B256>>> build_clock_columns(std::span<const PermutationCheck> endpoints,
                                                           std::span<const std::optional<RankClock>> clocks,
                                                           uint64_t rows);

}  // namespace morvat
