/*
 * Counts how often the tables of a composite put each (label, position) tuple on the coefficient
 * bus, using pinned columns alone. coef_census finds the pins behind an endpoint, expands them to
 * full rows with pinned_rows and tallies the selected ones. unbalanced_tuples then filters that
 * tally.
 */
#include "chiplets/ring/pqc/census.h"

#include "platform/internal_fault.h"

namespace morvat {

namespace {

const FixedColumn* pin_of(const ChipletDef& def, uint64_t column) {
  for (const FixedColumn& f : def.fixed_columns)
    if (f.col_idx == column) return &f;
  return nullptr;
}

const SourceKind::Column* column_source(const BusSource& s) { return s.kind.get_if<SourceKind::Column>(); }

}  // namespace

std::vector<B256> pinned_rows(const FixedColumn& column, uint64_t num_rows) {
  std::vector<B256> rows(static_cast<size_t>(num_rows), B256::zero());
  auto set = [&](uint64_t row, const B256& v) {
    // Rows beyond the table are dropped, so a pin longer than num_rows is cut off. A row set twice
    // keeps the later value.
    if (row < num_rows) rows[static_cast<size_t>(row)] = v;
  };
  const FixedShapeKind& shape = column.shape;
  if (shape.get_if<FixedShapeKind::FirstRow>()) {
    set(0, B256::one());
  } else if (shape.get_if<FixedShapeKind::LastRow>()) {
    if (num_rows > 0) set(num_rows - 1, B256::one());
  } else if (const auto* c = shape.get_if<FixedShapeKind::Custom>()) {
    uint64_t row = 0;
    // The bits give the marked row's index, lowest first: 1, 0, 1 marks row 5.
    for (size_t j = 0; j < c->bits.size() && j < 64; ++j) row |= uint64_t{c->bits[j] & 1u} << j;
    set(row, B256::one());
  } else if (const auto* p = shape.get_if<FixedShapeKind::Periodic>()) {
    // Both tests guard the remainders against a zero divisor. With period 4 and two values, row 6
    // reads value 6 % 4 % 2 = 0.
    if (p->period != 0 && !p->values.empty())
      for (uint64_t r = 0; r < num_rows; ++r) set(r, p->values[static_cast<size_t>(r % p->period % p->values.size())]);
  } else if (const auto* s = shape.get_if<FixedShapeKind::Sparse>()) {
    for (const auto& e : s->entries) set(e.row, e.value);
  } else if (const auto* d = shape.get_if<FixedShapeKind::Dense>()) {
    for (size_t r = 0; r < d->values.size(); ++r) set(r, d->values[r]);
  } else if (const auto* c = shape.get_if<FixedShapeKind::Cadence>()) {
    // Values shorter than the stride leave zeros between repeats: origin 2, stride 4 and three
    // values fill rows 2 to 4 and 6 to 8.
    for (uint64_t k = 0; k < c->count; ++k)
      for (uint64_t i = 0; i < c->stride && i < c->values.size(); ++i) set(c->origin + k * c->stride + i, c->values[i]);
  } else if (const auto* g = shape.get_if<FixedShapeKind::Segments>()) {
    for (const FixedSegment& seg : g->segments)
      for (uint64_t k = 0; k < seg.count; ++k)
        for (uint64_t i = 0; i < seg.stride && i < seg.values.size(); ++i)
          set(seg.origin + k * seg.stride + i, seg.values[i]);
  }
  return rows;
}

std::optional<std::map<CoefTuple, uint64_t>> coef_census(std::span<const CensusTable> tables) {
  std::map<CoefTuple, uint64_t> counts;
  for (const CensusTable& t : tables) {
    if (t.def == nullptr) internal_fault("coef_census: a table without a definition");
    for (const PermutationCheck& e : t.def->permutation_checks) {
      if (e.bus_id != "coef") continue;
      // One endpoint that cannot be resolved voids the whole census, because a partial count would
      // report false imbalances.
      if (e.spec.sources.size() < 2 || !e.spec.selector) return std::nullopt;
      const SourceKind::Column* label = column_source(e.spec.sources[0]);
      const SourceKind::Column* position = column_source(e.spec.sources[1]);
      if (label == nullptr || position == nullptr) return std::nullopt;
      const FixedColumn* label_pin = pin_of(*t.def, label->column);
      const FixedColumn* position_pin = pin_of(*t.def, position->column);
      const FixedColumn* selector_pin = pin_of(*t.def, *e.spec.selector);
      if (label_pin == nullptr || position_pin == nullptr || selector_pin == nullptr) return std::nullopt;
      const std::vector<B256> labels = pinned_rows(*label_pin, t.num_rows);
      const std::vector<B256> positions = pinned_rows(*position_pin, t.num_rows);
      const std::vector<B256> selectors = pinned_rows(*selector_pin, t.num_rows);
      // Idle rows drop out here, their selector and label being zero.
      for (size_t r = 0; r < selectors.size(); ++r)
        if (selectors[r] == B256::one() && !labels[r].is_zero()) ++counts[{labels[r].c0.lo, positions[r].c0.lo}];
    }
  }
  return counts;
}

std::vector<CoefTuple> unbalanced_tuples(const std::map<CoefTuple, uint64_t>& census) {
  std::vector<CoefTuple> out;
  // A tuple that is never emitted has no map entry and is not reported. A K = 2 chiplet counted
  // alone, without a copy, returns 5 * 256 = 1280 tuples, each seen once.
  for (const auto& [tuple, count] : census)
    if (count != 2) out.push_back(tuple);
  return out;
}

}  // namespace morvat
