#include "table/eval_lanes.h"

#include <algorithm>
#include <variant>

#include "field/b256_dot.h"
#include "platform/internal_fault.h"
#include "program/poly_variant.h"
#include "platform/parallel.h"
#include "table/internal/eval_eq.h"

namespace morvat {
namespace {

constexpr uint64_t kDotPiece = 1024;

bool has_key(const std::vector<SlotWeights>& list, const EvalKey& key) {
  return std::any_of(list.begin(), list.end(), [&](const SlotWeights& s) { return s.key == key; });
}

void add_key(std::vector<EvalKey>& keys, const EvalKey& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

std::vector<EvalKey> range_keys(const PolynomialRangeWeights& range) {
  std::vector<EvalKey> keys;
  for (const auto& list : range.lists)
    for (const SlotWeights& s : list) add_key(keys, s.key);
  return keys;
}

// The slots of a polynomial's key that add to its unit row sums: weight not
// zero, and a unit in the stream at that slot.
std::vector<SlotEntry> slot_entries(const SlotWeights& sw, const MaskStream& stream) {
  std::vector<SlotEntry> out;
  const auto columns = stream.columns();
  for (uint64_t s = 0; s < sw.weights.size() && s < columns.size(); ++s) {
    if (sw.weights[s].is_zero() || std::holds_alternative<StreamColumn::Zero>(columns[s].source)) continue;
    out.push_back({s, sw.weights[s].c0, sw.weights[s].c1});
  }
  return out;
}

}  // namespace

B256 parallel_dot_product(std::span<const B256> a, std::span<const B256> b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t pieces = (n + kDotPiece - 1) / kDotPiece;
  return par::reduce(
      pieces, B256{},
      [&](size_t p) {
        const size_t lo = p * kDotPiece;
        return dot_b256(a.data() + lo, b.data() + lo, std::min(kDotPiece, n - lo));
      },
      [](const B256& x, const B256& y) { return x + y; });
}

PolynomialRangeWeights alloc_claim_accumulators(const EvalPoolView& pool, uint64_t table,
                                                std::span<const B256> coefficients, uint64_t first, uint64_t end) {
  check_index(table, pool.tables.size());
  const EvalTable& t = pool.tables[table];
  PolynomialRangeWeights out{first, end, {}};
  out.lists.resize(end - first);
  for (uint64_t j = first; j < end; ++j) {
    check_index(j, pool.polys.size());
    const EvalPolynomial& poly = pool.polys[j];
    if (poly.row_vars > poly.vars) internal_fault("pool polynomial with more row variables than variables");
    const uint64_t slots = PolyVariant::domain_rows(poly.vars - poly.row_vars);
    std::vector<SlotWeights>& list = out.lists[j - first];
    for (size_t f = 0; f < t.columns.size(); ++f) {
      const EvalColumn& col = t.columns[f];
      if (!col.placed || col.poly != j) continue;
      check_index(col.slot, slots);
      check_index(f, coefficients.size());
      const EvalKey key{col.next_row, col.type};
      auto it = std::find_if(list.begin(), list.end(), [&](const SlotWeights& s) { return s.key == key; });
      if (it == list.end()) {
        list.push_back({key, std::vector<B256>(slots)});
        it = list.end() - 1;
      }
      it->weights[col.slot] += coefficients[f];
    }
  }
  return out;
}

Result<std::vector<EvalLane>> build_eval_lanes(const EvalPoolView& pool, std::span<const EvalClaimRecord> claims,
                                               std::span<const EvalCoefficients> coefficients,
                                               std::span<const MaskStream* const> streams,
                                               std::span<const B256> mixing) {
  const size_t lane_count = static_cast<size_t>(
      std::count_if(pool.polys.begin(), pool.polys.end(), [](const EvalPolynomial& p) { return p.lane_kind != 2; }));
  std::vector<EvalLane> lanes(lane_count);
  const size_t tables = std::min({pool.tables.size(), claims.size(), coefficients.size()});
  for (size_t t = 0; t < tables; ++t) {
    const EvalTable& table = pool.tables[t];
    const EvalCoefficients& coef = coefficients[t];
    const EvalClaimRecord& claim = claims[t];
    std::vector<PolynomialRangeWeights> ranges;
    ranges.push_back(alloc_claim_accumulators(pool, t, coef.columns, table.own_poly, table.own_poly + 1));
    if (table.run_begin < table.run_end)
      ranges.push_back(alloc_claim_accumulators(pool, t, coef.columns, table.run_begin, table.run_end));
    if (table.extra_poly)
      ranges.push_back(alloc_claim_accumulators(pool, t, coef.columns, *table.extra_poly, *table.extra_poly + 1));
    std::vector<EvalKey> keys;
    for (const auto& r : ranges)
      for (const EvalKey& k : range_keys(r)) add_key(keys, k);

    // Row weights of the claim point, block weight fastest.
    std::vector<B256> w = ScaledWeights::collect(detail::eval_eq_table(claim.point), claim.skip_weights);
    std::vector<KeyedWeights> typed;
    std::vector<ColumnType> mapped;
    for (const EvalKey& key : keys) {
      if (key.second == ColumnType::B128 ||
          std::find(mapped.begin(), mapped.end(), key.second) != mapped.end())
        continue;
      mapped.push_back(key.second);
      Result<TypeWeightMap> map = TypeWeightMap::build(key.second, mixing);
      if (!map.ok()) return std::move(map).error();
      push_type_weights(typed, keys, key.second, map->apply_all(w), coef.next_row);
    }
    if (std::any_of(keys.begin(), keys.end(), [](const EvalKey& k) { return k.second == ColumnType::B128; }))
      push_type_weights(typed, keys, ColumnType::B128, std::move(w), coef.next_row);
    // The typed vectors hold all that is read from here on: the row weights go
    // before the row sums, each as long, are allocated.
    w = std::vector<B256>{};

    const uint64_t rows = PolyVariant::domain_rows(table.row_vars);
    for (size_t ri = 0; ri < ranges.size(); ++ri) {
      const PolynomialRangeWeights& range = ranges[ri];
      const std::vector<EvalKey> rkeys = range_keys(range);
      std::vector<EvalItem> items;
      for (const EvalKey& key : rkeys) {
        auto vec = std::find_if(typed.begin(), typed.end(), [&](const KeyedWeights& k) { return k.key == key; });
        if (vec == typed.end()) return ProverError::invariant("ev14");
        EvalItem item;
        item.b.assign(rows, B256::zero());
        const uint64_t count = std::min<uint64_t>(range.lists.size(), range.end - range.first);
        for (uint64_t i = 0; i < count; ++i) {
          const auto& list = range.lists[i];
          auto sw = std::find_if(list.begin(), list.end(), [&](const SlotWeights& s) { return s.key == key; });
          if (sw == list.end()) continue;
          const uint64_t j = range.first + i;
          check_index(j, streams.size());
          const std::vector<SlotEntry> entries = slot_entries(*sw, *streams[j]);
          Status status = add_unit_row_sums(*streams[j], entries, item.b);
          if (!status.ok()) return std::move(status).error();
        }
        // The last range of the table that uses the key takes its vector.
        const bool later = std::any_of(ranges.begin() + static_cast<ptrdiff_t>(ri) + 1, ranges.end(),
                                       [&](const PolynomialRangeWeights& r) {
                                         return std::any_of(r.lists.begin(), r.lists.end(),
                                                            [&](const auto& l) { return has_key(l, key); });
                                       });
        item.a = later ? vec->weights : std::move(vec->weights);
        items.push_back(std::move(item));
      }
      const uint64_t count = std::min<uint64_t>(range.lists.size(), range.end - range.first);
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t j = range.first + i;
        check_index(j, pool.polys.size());
        const EvalPolynomial& poly = pool.polys[j];
        if (poly.vars != pool.polys[range.first].vars) return ProverError::invariant("ev15");
        if (j >= lanes.size()) return ProverError::invariant("ev03");
        if (poly.vars > pool.rounds || table.row_vars > poly.vars)
          internal_fault("pool polynomial of more variables than the rounds, or fewer than its rows");
        EvalLane lane;
        lane.start_round = pool.rounds - poly.vars;
        lane.row_rounds = table.row_vars;
        lane.slot_rounds = poly.vars - table.row_vars;
        lane.row_bound = pool.second_rounds >= lane.start_round
                             ? std::min(lane.row_rounds, pool.second_rounds - lane.start_round)
                             : lane.row_rounds;
        lane.slot_weights = range.lists[i];
        if (i == 0) {
          lane.kind = EvalLane::Rows;
          lane.keys = rkeys;
          lane.companion_first = range.first + 1;
          lane.companion_end = range.end;
          for (const EvalItem& item : items) lane.running_sum += parallel_dot_product(item.a, item.b);
          lane.items = std::move(items);
        } else {
          lane.kind = EvalLane::Companion;
        }
        lanes[j] = std::move(lane);
      }
    }
  }
  for (const EvalLane& lane : lanes)
    if (lane.kind == EvalLane::Unset) return ProverError::invariant("ev02");
  return lanes;
}

}  // namespace morvat
