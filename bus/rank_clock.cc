/*
 * Gives the endpoints of ordered buses their starting ranks and writes powers of the rank
 * generator into the rows they emit. assign_rank_clocks produces the records; the fill functions
 * and build_clock_columns consume them through one shared walk, for_emitted_rows, which can start
 * at any row. Because a row's rank is computed from its position and not counted from row 0,
 * separate chunks can be filled independently. Records must have passed check_rank_clock before
 * they are walked, and writes add to what the buffer holds.
 */
#include "bus/rank_clock.h"

#include <algorithm>
#include <map>

#include "bus/denominator_kernel.h"
#include "bus/rank_generator.h"
#include "bus/row_index_clock.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"

namespace morvat {

Result<std::vector<TableRankClocks>> assign_rank_clocks(std::span<const OrderedBusTable> tables) {
  Result<std::vector<OrderedEndpoint>> plan = plan_ordered_buses(tables);
  if (!plan.ok()) return std::move(plan).error();
  std::vector<TableRankClocks> out(tables.size());
  // Each slot starts empty, and only endpoints named by the plan are filled in below.
  for (size_t t = 0; t < tables.size(); ++t) out[t].resize(tables[t].endpoints.size());
  std::map<std::pair<std::string, EmitSide>, uint64_t> totals;
  for (const OrderedEndpoint& e : *plan) {
    if (!e.num_vars) return ProverError::protocol("emit_rank", "rank clocks need the height of every table");
    Result<RowRuns> runs = selector_row_runs(e.selector, *e.num_vars);
    if (!runs.ok()) return std::move(runs).error();
    // Totals are kept per bus and side, so the two sides of one bus count separately. Endpoints
    // emitting 3 and then 5 rows on one side get offsets 0 and 3, and leave the total at 8.
    uint64_t& total = totals[{e.bus_id, e.side}];
    const uint64_t offset = total;
    Result<uint64_t> next = add_emit_count(offset, ordered_bus_emit_count(*runs));
    if (!next.ok()) return std::move(next).error();
    total = *next;
    check_index(e.table, out.size());
    check_index(e.endpoint, out[e.table].size());
    // The runs are moved out here, so the emission count has to be taken from them beforehand.
    out[e.table][e.endpoint] = RankClock{std::move(runs).value(), offset, *e.num_vars};
  }
  return out;
}

namespace {

uint64_t table_rows(const RankClock& clock) {
  // Shifting a 64-bit one by 64 or more is undefined, so such heights stop here.
  if (clock.num_vars >= 64) internal_fault("rank clock of a table of 2^64 rows or more");
  return uint64_t{1} << clock.num_vars;
}

// (a + b) mod p without overflow.
uint64_t rank_add(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a % kRankOrder) + b % kRankOrder) % kRankOrder);
}
// Both reduced factors can have 46 bits, so their product can need 92 and is formed in 128 bits.
uint64_t rank_mul(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a % kRankOrder) * (b % kRankOrder) % kRankOrder);
}

// Walks the emitted rows that fall in [lo, hi) in emission order, calling
// f(row, rank exponent mod p) for each; rows outside are skipped without
// being visited one by one, except in a run's partial periods.
template <class F>
void for_emitted_rows(const RankClock& clock, uint64_t lo, uint64_t hi, F&& f) {
  const uint64_t o = clock.offset % kRankOrder;
  if (const auto* rows = clock.runs.get_if<RowRuns::Rows>()) {
    const auto& r = rows->rows;
    // The index found by the search is also the rank within the endpoint. For rows {2, 5, 9} and
    // lo = 5 it is 1, so row 5 gets o + 1 even though row 2 is never visited.
    size_t i = static_cast<size_t>(std::lower_bound(r.begin(), r.end(), lo) - r.begin());
    for (; i < r.size() && r[i] < hi; ++i) f(r[i], rank_add(o, i));
    return;
  }
  uint64_t base = 0;  // emissions of the earlier runs
  for (const SelectorRun& run : clock.runs.get_if<RowRuns::Runs>()->runs) {
    const uint64_t ones = run.ones.size();
    if (ones != 0 && run.count != 0) {
      if (run.stride == 0) internal_fault("selector run of stride zero");
      uint64_t j0 = 0;
      // Ones lie below the stride, so periods before j0 end before lo. With origin 4, stride 8 and
      // lo = 21, j0 is 2 and the walk begins with the period starting at row 20.
      if (lo > run.origin) j0 = (lo - run.origin) / run.stride;
      for (uint64_t j = j0; j < run.count; ++j) {
        const uint64_t start = run.origin + j * run.stride;
        // This leaves only the current run; base is still advanced below, and later runs are still
        // looked at.
        if (start >= hi) break;
        for (uint64_t idx = 0; idx < ones; ++idx) {
          const uint64_t row = start + run.ones[idx];
          if (row < lo || row >= hi) continue;
          // Each full period before this one contributes as many ranks as there are ones. With
          // ones {0, 2}, period 3 and idx 1, the rank is base + 3 * 2 + 1 = base + 7.
          f(row, rank_add(o, rank_add(base, rank_add(rank_mul(j, ones), idx))));
        }
      }
    }
    // The whole run counts, including the emissions outside the window, or the ranks of later runs
    // would depend on where a chunk starts.
    base = rank_add(base, rank_mul(ones, run.count));
  }
}

// The visited rows come in ascending order within a walk, so the power is
// carried from one row to the next and recomputed only where ranks jump.
void add_rows(const RankClock& clock, uint64_t lo, uint64_t hi, B256* out, uint64_t out_base, const B256& scale) {
  bool started = false;
  uint64_t last = 0;
  B256 s{};
  for_emitted_rows(clock, lo, hi, [&](uint64_t row, uint64_t e) {
    // The first visited row needs a full power, as s holds nothing usable yet. After that,
    // consecutive ranks cost one multiplication each. The step from p - 1 to 0 also counts as
    // consecutive, which is right because g^p = 1.
    if (!started || e != rank_add(last, 1)) {
      s = mul_by_b128(scale, rank_power(e));
      started = true;
    } else {
      s = mul_by_b128(s, kRankGenerator);
    }
    last = e;
    out[row - out_base] += s;
  });
}

}  // namespace

void check_rank_clock(const RankClock& clock) {
  if (const auto* rows = clock.runs.get_if<RowRuns::Rows>()) {
    // The binary search in for_emitted_rows relies on this order.
    if (!std::is_sorted(rows->rows.begin(), rows->rows.end())) internal_fault("rank clock rows out of order");
    return;
  }
  for (const SelectorRun& run : clock.runs.get_if<RowRuns::Runs>()->runs)
    for (size_t i = 0; i < run.ones.size(); ++i)
      if (run.ones[i] >= run.stride || (i > 0 && run.ones[i] <= run.ones[i - 1]))
        internal_fault("selector run with its ones out of order or past its stride");
}

// Length and record are both checked before add_rows runs, so a rejected call leaves the buffer
// untouched.
Status fill_rank_clock(const RankClock& clock, std::span<B256> buffer, const B256& scale) {
  if (buffer.size() != table_rows(clock))
    return ProverError::protocol("emit_rank", "clock buffer length differs from the table height");
  check_rank_clock(clock);
  add_rows(clock, 0, buffer.size(), buffer.data(), 0, scale);
  return {};
}

void add_rank_clock_rows(const RankClock& clock, uint64_t r0, std::span<B256> out, const B256& scale) {
  // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in r0 +
  // out.size(). An empty span at r0 equal to the height is accepted. The record itself is not
  // checked here; that is left to the caller, which may use many chunks.
  if (r0 > table_rows(clock) || out.size() > table_rows(clock) - r0)
    internal_fault("rank clock rows past the table height");
  add_rows(clock, r0, r0 + out.size(), out.data(), r0, scale);
}

Result<std::vector<std::vector<B256>>> build_clock_columns(std::span<const PermutationCheck> endpoints,
                                                           std::span<const std::optional<RankClock>> clocks,
                                                           uint64_t rows) {
  std::vector<std::vector<B256>> columns;
  for (size_t e = 0; e < endpoints.size(); ++e) {
    for (const BusSource& src : endpoints[e].spec.sources) {
      const SourceKind& k = src.kind;
      if (!k.is_clock()) continue;
      // The column has to start at zero, since the rank walk adds into it.
      std::vector<B256> col(rows);
      if (const auto* rank = k.get_if<SourceKind::EmitRank>()) {
        (void)rank;
        if (e >= clocks.size() || !clocks[e])
          return ProverError::protocol("emit_rank", "ordered bus spec has no rank clock");
        const RankClock& clock = *clocks[e];
        // A mismatch is reported as an error here, before add_rank_clock_rows could turn it into
        // an internal fault.
        if (rows != table_rows(clock))
          return ProverError::protocol("emit_rank", "clock buffer length differs from the table height");
        // One check covers all the chunks below. They write disjoint row ranges and only read the
        // record, so they need no locking.
        check_rank_clock(clock);
        par::for_each_chunk(rows, 4096, [&](size_t b, size_t end) {
          add_rank_clock_rows(clock, b, std::span(col).subspan(b, end - b), B256::one());
        });
      } else {
        DenominatorPlan plan;
        // A clock that is neither EmitRank nor RowIndexLeBytes is taken to be RowIndexByte, so a
        // new clock kind needs its own branch here.
        const RowClockBits bits = k.get_if<SourceKind::RowIndexLeBytes>()
                                      ? row_index_le_bytes_bits(k.get_if<SourceKind::RowIndexLeBytes>()->bytes)
                                      : row_index_byte_bits(k.get_if<SourceKind::RowIndexByte>()->byte);
        plan.add_row_clock(bits, B256::one(), rows);
        par::for_each_chunk(rows, 4096, [&](size_t b, size_t end) {
          fill_denominator_chunk(plan, b, std::span(col).subspan(b, end - b));
        });
      }
      columns.push_back(std::move(col));
    }
  }
  return columns;
}

}  // namespace morvat
