#pragma once

// Ordered buses: Permutation buses whose rows are made distinct by a rank.
// Every endpoint of such a bus carries one EmitRank source, whose key slot
// numbers the rows its side emits, across all endpoints of that side, in plan
// order. For whoever checks a proof to know the ranks without the witness,
// the number of rows an endpoint emits must follow from committed data: its
// selector is absent (every row) or a fixed column pinned to a countable
// shape. These are the planning, counting and balance rules.
//
// Callers: the pipeline plans the program's tables with their heights and
// walks the plan to give each endpoint its rank offset; chiplet-definition
// checks run validate_ordered_buses on one definition of unknown height;
// CircuitBuilder::finish balances a circuit (known height) with its member
// tables (unknown heights).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "program/fixed_column.h"
#include "program/permutation_check.h"

namespace morvat {

// The multiplicative order of the rank generator: a side may emit at most
// kRankLabelBound - 1 rows before its rank labels repeat.
inline constexpr uint64_t kRankLabelBound = 67280421310721ull;

struct TableHeight {
  enum class Kind : uint8_t {
    Main,     // the main table, or the circuit being finished
    Chiplet,  // a chiplet table of known height
    Unknown,  // a chiplet whose height the prover picks
  };
  Kind kind = Kind::Unknown;
  uint64_t num_vars = 0;  // log2 of the row count; meaningless when Unknown

  static TableHeight main(uint64_t num_vars) { return {Kind::Main, num_vars}; }
  static TableHeight chiplet(uint64_t num_vars) { return {Kind::Chiplet, num_vars}; }
  static TableHeight unknown() { return {Kind::Unknown, 0}; }
  std::optional<uint64_t> known() const {
    return kind == Kind::Unknown ? std::nullopt : std::optional<uint64_t>(num_vars);
  }
};

// One table as the planner sees it; the views must outlive the call.
struct OrderedBusTable {
  TableHeight height;
  std::span<const PermutationCheck> endpoints;
  std::span<const FixedColumn> fixed_columns;
};

// The rows origin + j * stride + k for j < count and k in `ones` (ascending
// offsets below stride at which the pinned block holds one).
struct SelectorRun {
  std::vector<uint64_t> ones;
  uint64_t stride = 0;
  uint64_t count = 0;
  uint64_t origin = 0;
  friend bool operator==(const SelectorRun&, const SelectorRun&) = default;
};

// The countable form of an ordered endpoint's selector.
struct PinnedSelector {
  // From a Cadence (one run) or Segments (one run per segment).
  struct Runs {
    std::vector<SelectorRun> runs;
    friend bool operator==(const Runs&, const Runs&) = default;
  };
  // From a Sparse: the rows whose value is one, ascending.
  struct Rows {
    std::vector<uint64_t> rows;
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  // From a Periodic; an absent selector is Periodic (1, [0]), every row.
  struct Periodic {
    uint64_t period = 1;
    std::vector<uint64_t> ones;
    friend bool operator==(const Periodic&, const Periodic&) = default;
  };

  std::variant<Runs, Rows, Periodic> value;

  static PinnedSelector every_row() { return {Periodic{1, {0}}}; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const PinnedSelector&, const PinnedSelector&) = default;
};

// One entry of the plan.
struct OrderedEndpoint {
  PinnedSelector selector;
  std::optional<uint64_t> num_vars;  // present for Main and Chiplet tables
  std::string bus_id;
  size_t table = 0;     // into the planned table list
  size_t endpoint = 0;  // into that table's endpoints
  EmitSide side = EmitSide::Request;
  friend bool operator==(const OrderedEndpoint&, const OrderedEndpoint&) = default;
};

// The rows a selector covers in a table of known height.
struct RowRuns {
  struct Runs {
    std::vector<SelectorRun> runs;
    friend bool operator==(const Runs&, const Runs&) = default;
  };
  struct Rows {
    std::vector<uint64_t> rows;  // ascending
    friend bool operator==(const Rows&, const Rows&) = default;
  };

  std::variant<Runs, Rows> value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const RowRuns&, const RowRuns&) = default;
};

// Emission totals per (bus id, side), ids byte-wise first, Request before
// Service; an absent count is not known in a static check.
using SideTotals = std::map<std::pair<std::string, EmitSide>, std::optional<uint64_t>>;

// The ordered buses are the ids of every endpoint that carries an EmitRank
// source. Walking the tables and their endpoints in order, each endpoint of
// an ordered bus must carry exactly one EmitRank source, agree with the bus's
// first endpoint on the EmitRank slot position and key width, be Permutation
// kind without a recv_selector, have an absent selector or one pinned to a
// Cadence, Segments, Periodic or Sparse of 0/1 values, and not follow an
// endpoint of its (id, side) in a chiplet table whose absent or Periodic
// selector left the side open-ended. Component "logup_bus"; the fixed-column
// rules' own errors pass through.
Result<std::vector<OrderedEndpoint>> plan_ordered_buses(std::span<const OrderedBusTable> tables);

// The offsets of the ones among a pinned block's values; a value other than
// zero or one fails.
Result<std::vector<uint64_t>> check_ordered_selector_bits(std::span<const B256> values);

// The selector's rows in a table of 2^num_vars rows: a shape reaching past the
// table fails, as does num_vars above 63 (component "emit_rank").
Result<RowRuns> selector_row_runs(const PinnedSelector& selector, uint64_t num_vars);

// Rows emitted: the number of listed rows, or the sum of |ones| x count.
// Saturates at 2^64 - 1, which add_emit_count then refuses.
uint64_t ordered_bus_emit_count(const RowRuns& runs);

// With a height: the count of selector_row_runs. Without: none for a
// Periodic selector (the prover picks the height), otherwise the rows the
// shape holds.
Result<std::optional<uint64_t>> endpoint_emit_count(const PinnedSelector& selector, std::optional<uint64_t> num_vars);

// total + count, refused when it overflows or reaches kRankLabelBound.
Result<uint64_t> add_emit_count(uint64_t total, uint64_t count);

// The plan, then each planned endpoint's count added to its side's total; an
// unknown count makes the total unknown for good.
Result<SideTotals> check_ordered_buses(std::span<const OrderedBusTable> tables);

// check_ordered_buses with the totals dropped.
Status validate_ordered_buses(std::span<const OrderedBusTable> tables);

// check_ordered_buses, then every bus with a known total on both sides must
// emit as many rows on each.
Status check_ordered_bus_balance(std::span<const OrderedBusTable> tables);

}  // namespace morvat
