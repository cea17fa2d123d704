/*
 * Counts how many ranks each side of an ordered bus emits, a bus being ordered once one of its
 * endpoints has an EmitRank source. plan_ordered_buses checks the endpoints in table order and
 * turns their selectors into forms that can be counted without walking the rows.
 * check_ordered_buses then adds the counts per bus and side through endpoint_emit_count and
 * add_emit_count, and marks a side unknown when a count depends on a height not yet known.
 * validate_ordered_buses and check_ordered_bus_balance both start from those totals.
 */
#include "program/ordered_buses.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace morvat {

namespace {

ProverError logup_bus(const char* message) { return ProverError::protocol("logup_bus", message); }

constexpr const char* kBitsMessage =
    "ordered bus selector takes a value outside {0, 1}; a rank counts rows where it is one";
constexpr const char* kPastHeight = "ordered bus selector reaches past the table height";

bool is_tower_one(const B256& v) { return v == B256::one(); }

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Each run repeats its ones count times, so ones {1, 3} with count 4 give 8. The sum saturates
// instead of wrapping to a small number that would look valid.
uint64_t runs_count(const std::vector<SelectorRun>& runs) {
  uint64_t total = 0;
  for (const SelectorRun& r : runs) total = saturating_add(total, saturating_mul(r.ones.size(), r.count));
  return total;
}

// The selector of one ordered endpoint, in its countable form.
Status pin_selector(const PermutationCheckSpec& sends, std::span<const FixedColumn> fixed_columns, PinnedSelector& out) {
  if (!sends.selector) {
    out = PinnedSelector::every_row();
    return {};
  }
  const auto it = std::find_if(fixed_columns.begin(), fixed_columns.end(),
                               [&](const FixedColumn& f) { return f.col_idx == *sends.selector; });
  if (it == fixed_columns.end())
    return logup_bus("ordered bus selector is a witness column; the verifier counts ranks over the pinned shape");
  if (Status s = it->validate(false, false, 0); !s.ok()) return s;
  const FixedShapeKind& shape = it->shape;
  if (const auto* c = shape.get_if<FixedShapeKind::Cadence>()) {
    Result<std::vector<uint64_t>> ones = check_ordered_selector_bits(c->values);
    if (!ones.ok()) return std::move(ones).error();
    out.value = PinnedSelector::Runs{{SelectorRun{std::move(*ones), c->stride, c->count, c->origin}}};
    return {};
  }
  if (const auto* s = shape.get_if<FixedShapeKind::Segments>()) {
    PinnedSelector::Runs runs;
    for (const FixedSegment& seg : s->segments) {
      Result<std::vector<uint64_t>> ones = check_ordered_selector_bits(seg.values);
      if (!ones.ok()) return std::move(ones).error();
      runs.runs.push_back({std::move(*ones), seg.stride, seg.count, seg.origin});
    }
    out.value = std::move(runs);
    return {};
  }
  if (const auto* p = shape.get_if<FixedShapeKind::Periodic>()) {
    Result<std::vector<uint64_t>> ones = check_ordered_selector_bits(p->values);
    if (!ones.ok()) return std::move(ones).error();
    out.value = PinnedSelector::Periodic{p->period, std::move(*ones)};
    return {};
  }
  if (const auto* s = shape.get_if<FixedShapeKind::Sparse>()) {
    PinnedSelector::Rows rows;
    for (const auto& e : s->entries) {
      if (is_tower_one(e.value))
        rows.rows.push_back(e.row);
      else if (!e.value.is_zero())
        return logup_bus(kBitsMessage);
    }
    // selector_row_runs tests just the last row against the height, so the rows have to be in
    // ascending order.
    std::sort(rows.rows.begin(), rows.rows.end());
    out.value = std::move(rows);
    return {};
  }
  return logup_bus("ordered bus selector must be None or pinned to Cadence, Segments, Periodic or Sparse");
}

}  // namespace

Result<std::vector<OrderedEndpoint>> plan_ordered_buses(std::span<const OrderedBusTable> tables) {
  // All tables are searched first, so an endpoint without EmitRank is refused even when the
  // endpoint that makes its bus ordered comes later.
  std::set<std::string_view> ordered;
  for (const OrderedBusTable& t : tables)
    for (const PermutationCheck& e : t.endpoints)
      for (const BusSource& s : e.spec.sources)
        if (s.kind.get_if<SourceKind::EmitRank>()) ordered.insert(e.bus_id);

  struct SlotShape {
    uint64_t position;
    uint64_t width;
  };
  std::map<std::string_view, SlotShape> shapes;
  std::set<std::pair<std::string_view, EmitSide>> open_ended;
  std::vector<OrderedEndpoint> plan;

  for (size_t ti = 0; ti < tables.size(); ++ti) {
    const OrderedBusTable& table = tables[ti];
    for (size_t ei = 0; ei < table.endpoints.size(); ++ei) {
      const PermutationCheck& e = table.endpoints[ei];
      if (!ordered.contains(e.bus_id)) continue;
      const PermutationCheckSpec& sends = e.spec;

      // Key slots as bus_key_terms counts them.
      uint64_t width = 0;
      std::optional<uint64_t> position;
      EmitSide side = EmitSide::Request;
      for (const BusSource& s : sends.sources) {
        if (const auto* rank = s.kind.get_if<SourceKind::EmitRank>()) {
          if (position) return logup_bus("ordered bus endpoint carries more than one EmitRank source");
          position = width;
          side = rank->side;
        }
        const auto* cols = s.kind.get_if<SourceKind::Columns>();
        // A Columns source fills one slot per column and any other source one slot. Columns of 3,
        // then EmitRank, then Columns of 2 give position 3 and width 6.
        width = saturating_add(width, cols ? cols->columns.size() : 1);
      }
      if (!position)
        return logup_bus("ordered bus endpoint has no EmitRank source; a witness column in the clock slot mimics any rank");
      const auto [shape, first] = shapes.try_emplace(e.bus_id, SlotShape{*position, width});
      if (!first && (shape->second.position != *position || shape->second.width != width))
        return logup_bus("ordered bus endpoints disagree on the EmitRank slot position or on the key width");
      if (sends.kind == BusKind::Lookup) return logup_bus("ordered bus endpoint is Lookup kind; ranks order Permutation buses only");
      if (sends.recv_selector) return logup_bus("ordered bus endpoint has a recv_selector; a paired row has no single rank");

      PinnedSelector selector;
      if (Status s = pin_selector(sends, table.fixed_columns, selector); !s.ok()) return std::move(s).error();

      const std::pair<std::string_view, EmitSide> key{e.bus_id, side};
      // The test comes before the insert, so an open-ended endpoint passes itself and blocks the
      // next one on the same bus and side; the other side has its own key. Last means last in
      // table order, then endpoint order.
      if (open_ended.contains(key))
        return logup_bus(
            "ordered bus chiplet endpoint with a None or Periodic selector must be last on its side; the prover picks "
            "the chiplet's height");
      if (selector.get_if<PinnedSelector::Periodic>() && table.height.kind != TableHeight::Kind::Main)
        open_ended.insert(key);

      plan.push_back({std::move(selector), table.height.known(), e.bus_id, ti, ei, side});
    }
  }
  return plan;
}

// Returns positions in ascending order: {0, 1, 1, 0} gives {1, 2}. Empty input gives an empty
// list.
Result<std::vector<uint64_t>> check_ordered_selector_bits(std::span<const B256> values) {
  std::vector<uint64_t> ones;
  for (size_t i = 0; i < values.size(); ++i) {
    if (is_tower_one(values[i]))
      ones.push_back(i);
    else if (!values[i].is_zero())
      return logup_bus(kBitsMessage);
  }
  return ones;
}

Result<RowRuns> selector_row_runs(const PinnedSelector& selector, uint64_t num_vars) {
  // Shifting a 64-bit value by 64 or more is undefined, so this test has to come before the height
  // is made.
  if (num_vars > 63) return ProverError::protocol("emit_rank", "table num_vars exceeds the address width");
  const uint64_t height = uint64_t{1} << num_vars;
  if (const auto* runs = selector.get_if<PinnedSelector::Runs>()) {
    for (const SelectorRun& r : runs->runs) {
      // The end of the last full stride must fit, even if no one lies there, and may equal the
      // height. With num_vars 4, origin 8, stride 4 and count 2 end at 16 and pass, while origin 9
      // ends at 17 and is refused. Overflow counts as past the height.
      uint64_t span = 0, end = 0;
      if (__builtin_mul_overflow(r.count, r.stride, &span) || __builtin_add_overflow(r.origin, span, &end) ||
          end > height)
        return logup_bus(kPastHeight);
    }
    return RowRuns{RowRuns::Runs{runs->runs}};
  }
  if (const auto* rows = selector.get_if<PinnedSelector::Rows>()) {
    if (!rows->rows.empty() && rows->rows.back() >= height) return logup_bus(kPastHeight);
    return RowRuns{RowRuns::Rows{rows->rows}};
  }
  // Whatever is neither Runs nor Rows is read as Periodic, so a new selector form needs its own
  // branch above.
  const auto& p = *selector.get_if<PinnedSelector::Periodic>();
  // The planner validated the period as a non-zero power of two.
  if (p.period == 0 || p.period > height) return logup_bus(kPastHeight);
  // Period 4 with ones {1, 3} at height 16 becomes one run of count 4 from row 0, which emits 8
  // times. Both numbers are powers of two, so the division leaves no remainder.
  return RowRuns{RowRuns::Runs{{SelectorRun{p.ones, p.period, height / p.period, 0}}}};
}

uint64_t ordered_bus_emit_count(const RowRuns& runs) {
  if (const auto* rows = runs.get_if<RowRuns::Rows>()) return rows->rows.size();
  return runs_count(runs.get_if<RowRuns::Runs>()->runs);
}

// With a known height the selector is also checked against it. Without one, Runs and Rows still
// have a count of their own, but a Periodic count grows with the height, so the result holds no
// value.
Result<std::optional<uint64_t>> endpoint_emit_count(const PinnedSelector& selector, std::optional<uint64_t> num_vars) {
  if (num_vars) {
    Result<RowRuns> runs = selector_row_runs(selector, *num_vars);
    if (!runs.ok()) return std::move(runs).error();
    return std::optional<uint64_t>(ordered_bus_emit_count(*runs));
  }
  if (const auto* runs = selector.get_if<PinnedSelector::Runs>()) return std::optional<uint64_t>(runs_count(runs->runs));
  if (const auto* rows = selector.get_if<PinnedSelector::Rows>())
    return std::optional<uint64_t>(rows->rows.size());
  return std::optional<uint64_t>();
}

// Keeps each known total below kRankLabelBound. A count that has saturated at UINT64_MAX either
// overflows here or reaches the bound, so it cannot pass as a real number.
Result<uint64_t> add_emit_count(uint64_t total, uint64_t count) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(total, count, &sum) || sum >= kRankLabelBound)
    return logup_bus("an ordered bus side emits p = 67280421310721 times or more; rank labels would repeat");
  return sum;
}

Result<SideTotals> check_ordered_buses(std::span<const OrderedBusTable> tables) {
  Result<std::vector<OrderedEndpoint>> plan = plan_ordered_buses(tables);
  if (!plan.ok()) return std::move(plan).error();
  SideTotals totals;
  for (const OrderedEndpoint& e : *plan) {
    // Comes before the unknown test, so a selector that reaches past a known height is refused
    // even on a side whose total is already unknown.
    Result<std::optional<uint64_t>> count = endpoint_emit_count(e.selector, e.num_vars);
    if (!count.ok()) return std::move(count).error();
    // A side starts at zero and so is listed even when its selectors pick no row, which lets the
    // balance check compare it.
    auto [it, inserted] = totals.try_emplace({e.bus_id, e.side}, uint64_t{0});
    if (!it->second) continue;  // unknown for good
    if (!*count) {
      it->second.reset();
      continue;
    }
    Result<uint64_t> sum = add_emit_count(*it->second, **count);
    if (!sum.ok()) return std::move(sum).error();
    it->second = *sum;
  }
  return totals;
}

Status validate_ordered_buses(std::span<const OrderedBusTable> tables) {
  Result<SideTotals> totals = check_ordered_buses(tables);
  if (!totals.ok()) return std::move(totals).error();
  return {};
}

Status check_ordered_bus_balance(std::span<const OrderedBusTable> tables) {
  Result<SideTotals> totals = check_ordered_buses(tables);
  if (!totals.ok()) return std::move(totals).error();
  for (auto it = totals->begin(); it != totals->end(); ++it) {
    // Starting from the Request entry compares each bus once. A bus with just one side in the
    // totals, or with an unknown total, is passed over, as there are no two numbers to compare.
    if (it->first.second != EmitSide::Request) continue;
    const auto service = totals->find({it->first.first, EmitSide::Service});
    if (service == totals->end() || !it->second || !service->second) continue;
    if (*it->second != *service->second)
      return logup_bus("ordered bus sides emit different counts; the bus cannot balance");
  }
  return {};
}

}  // namespace morvat
