#include "table/eval_lanes.h"

#include <algorithm>
#include <variant>

#include "field/b256_dot.h"
#include "platform/internal_fault.h"
#include "program/poly_variant.h"
#include "platform/parallel.h"
#include "platform/parallel_zeroed.h"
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

constexpr uint64_t kDeferredChunk = 1024;
// Rounds an item runs over its rows before it holds them: its vectors are
// made half as long as its table. Each deferred round costs a pass that
// recomputes every row, and at one the batch already stays below the fold's
// peak.
constexpr uint64_t kDeferredRounds = 1;

// v[i] = v[2i] + r (v[2i] + v[2i + 1]) for i < len / 2, in place.
template <class T>
void fold_prefix(T* v, size_t len, const B256& r) {
  for (size_t i = 0; i < len / 2; ++i) v[i] = v[2 * i] + r * (v[2 * i] + v[2 * i + 1]);
}

// Rows lo .. lo + n - 1 of a lane's deferred items (one table, one set of
// bound challenges) into their chunk buffers, folded by the bound challenges
// (the first n >> |bound| entries of each are the result). The row weights
// are computed once for all items, and once a weight map.
struct DeferredChunk {
  std::vector<std::vector<B256>> a;
  std::vector<WipingVector<B256>> b;
};

Status fill_deferred_chunk(std::span<const EvalItem> items, uint64_t lo, size_t n, DeferredChunk& out) {
  const DeferredRows& d = *items[0].deferred;
  const size_t s = d.inner.size(), l = d.outer_lo.size();
  // w[0] is the row before lo (cyclically), w[c + 1] row lo + c.
  std::vector<B256> w(n + 1);
  auto weight = [&](uint64_t x) {
    const uint64_t q = x / s;
    return d.inner[x % s] * (d.outer_lo[q % l] * d.outer_hi[q / l]);
  };
  w[0] = weight((lo + d.rows - 1) % d.rows);
  for (size_t c = 0; c < n; ++c) w[c + 1] = weight(lo + c);
  std::vector<std::pair<const TypeWeightMap*, std::vector<B256>>> mapped;
  out.a.resize(items.size());
  out.b.resize(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    const DeferredRows& dk = *items[k].deferred;
    const std::vector<B256>* v = &w;
    if (dk.map != nullptr) {
      auto m = std::find_if(mapped.begin(), mapped.end(), [&](const auto& e) { return e.first == dk.map.get(); });
      if (m == mapped.end()) {
        std::vector<B256> mv(n + 1);
        for (size_t c = 0; c <= n; ++c) mv[c] = dk.map->apply(w[c]);
        mapped.emplace_back(dk.map.get(), std::move(mv));
        m = mapped.end() - 1;
      }
      v = &m->second;
    }
    std::vector<B256>& a = out.a[k];
    a.resize(n);
    for (size_t c = 0; c < n; ++c) a[c] = dk.next_row ? (*v)[c + 1] + dk.next_coefficient * (*v)[c] : (*v)[c + 1];
    WipingVector<B256>& b = out.b[k];
    b.assign(n, B256::zero());
    for (const DeferredRows::RowSums& rs : dk.sums)
      if (Status st = add_unit_rows_at(*rs.stream, rs.entries, lo, {b.data(), n}); !st.ok()) return st;
    size_t len = n;
    for (const B256& r : items[k].bound) {
      fold_prefix(a.data(), len, r);
      fold_prefix(b.data(), len, r);
      len /= 2;
    }
  }
  return {};
}

// The lane's items must all be deferred over one table's rows, with the same
// bound challenges.
const DeferredRows& check_deferred(std::span<const EvalItem> items) {
  if (items.empty() || items[0].deferred == nullptr) internal_fault("deferred items: none, or one holding its rows");
  for (const EvalItem& item : items)
    if (item.deferred == nullptr || item.deferred->rows != items[0].deferred->rows ||
        item.bound != items[0].bound)
      internal_fault("deferred items of one lane differ in their rows or bound challenges");
  return *items[0].deferred;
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

Status deferred_round_dots(std::span<EvalItem> items) {
  const DeferredRows& d = check_deferred(items);
  const uint64_t chunk = std::min(d.rows, kDeferredChunk);
  const size_t bound = items[0].bound.size();
  if ((chunk >> bound) < 2) internal_fault("deferred_round_dots: a round past the items' rows");
  const uint64_t chunks = d.rows / chunk;
  std::vector<std::vector<std::array<B256, 3>>> partial(chunks);
  Status status = par::try_for_each_index(chunks, [&](size_t c) -> Status {
    DeferredChunk buf;
    if (Status st = fill_deferred_chunk(items, c * chunk, chunk, buf); !st.ok()) return st;
    partial[c].resize(items.size());
    for (size_t k = 0; k < items.size(); ++k)
      pair_dots_b256(buf.a[k].data(), buf.b[k].data(), (chunk >> bound) / 2, partial[c][k].data());
    return {};
  });
  if (!status.ok()) return status;
  for (size_t k = 0; k < items.size(); ++k) {
    std::array<B256, 3> dots{};
    for (const auto& p : partial)
      for (int e = 0; e < 3; ++e) dots[e] += p[k][e];
    items[k].round_dots = dots;
  }
  return {};
}

Status bind_deferred(std::span<EvalItem> items, const B256& r) {
  check_deferred(items);
  for (EvalItem& item : items) item.bound.push_back(r);
  if (items[0].bound.size() < items[0].defer_rounds) return deferred_round_dots(items);
  const DeferredRows& d = *items[0].deferred;
  const uint64_t chunk = std::min(d.rows, kDeferredChunk);
  const uint64_t out = chunk >> items[0].bound.size();
  if (out == 0) internal_fault("bind_deferred: more challenges than the items' rows");
  std::vector<std::vector<B256>> a(items.size());
  std::vector<WipingVector<B256>> b(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    par::resize_zeroed(a[k], d.rows >> items[0].bound.size());
    par::resize_zeroed(b[k], a[k].size());
  }
  Status status = par::try_for_each_index(d.rows / chunk, [&](size_t c) -> Status {
    DeferredChunk buf;
    if (Status st = fill_deferred_chunk(items, c * chunk, chunk, buf); !st.ok()) return st;
    for (size_t k = 0; k < items.size(); ++k) {
      std::copy_n(buf.a[k].data(), out, a[k].data() + c * out);
      std::copy_n(buf.b[k].data(), out, b[k].data() + c * out);
    }
    return {};
  });
  if (!status.ok()) return status;
  for (size_t k = 0; k < items.size(); ++k) {
    items[k].a = std::move(a[k]);
    items[k].b = std::move(b[k]);
    items[k].deferred.reset();
    items[k].bound.clear();
  }
  return {};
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

    const uint64_t rows = PolyVariant::domain_rows(table.row_vars);
    // A table of more than one row defers its items: their first rounds read
    // the rows from the claim point and the units, and their vectors are made
    // only once folded (the row weights and row sums at full length would
    // each be as large as the table's rows in B256).
    const std::span<const B256> rest = claim.point;
    const size_t lo_vars = rest.size() / 2;
    std::shared_ptr<DeferredRows> base;
    if (table.row_vars >= 1 && rest.size() < 64 &&
        claim.skip_weights.size() * (uint64_t{1} << rest.size()) == rows) {
      base = std::make_shared<DeferredRows>();
      base->outer_lo = detail::eval_eq_table(rest.first(lo_vars));
      base->outer_hi = detail::eval_eq_table(rest.subspan(lo_vars));
      base->inner.assign(claim.skip_weights.begin(), claim.skip_weights.end());
      base->rows = rows;
      base->next_coefficient = coef.next_row;
    }

    // Row weights of the claim point, block weight fastest (only for items
    // that are not deferred).
    std::vector<KeyedWeights> typed;
    std::vector<std::pair<ColumnType, std::shared_ptr<const TypeWeightMap>>> maps;
    {
      std::vector<B256> w;
      if (base == nullptr) w = ScaledWeights::collect(detail::eval_eq_table(claim.point), claim.skip_weights);
      for (const EvalKey& key : keys) {
        if (key.second == ColumnType::B128 ||
            std::any_of(maps.begin(), maps.end(), [&](const auto& m) { return m.first == key.second; }))
          continue;
        Result<TypeWeightMap> map = TypeWeightMap::build(key.second, mixing);
        if (!map.ok()) return std::move(map).error();
        maps.emplace_back(key.second, std::make_shared<const TypeWeightMap>(std::move(map).value()));
        if (base == nullptr) push_type_weights(typed, keys, key.second, maps.back().second->apply_all(w), coef.next_row);
      }
      if (base == nullptr &&
          std::any_of(keys.begin(), keys.end(), [](const EvalKey& k) { return k.second == ColumnType::B128; }))
        push_type_weights(typed, keys, ColumnType::B128, std::move(w), coef.next_row);
      // The typed vectors hold all that is read from here on: the row weights
      // go before the row sums, each as long, are allocated.
    }

    for (size_t ri = 0; ri < ranges.size(); ++ri) {
      const PolynomialRangeWeights& range = ranges[ri];
      const std::vector<EvalKey> rkeys = range_keys(range);
      std::vector<EvalItem> items;
      for (const EvalKey& key : rkeys) {
        const uint64_t count = std::min<uint64_t>(range.lists.size(), range.end - range.first);
        if (base != nullptr) {
          auto rows_of = std::make_shared<DeferredRows>(*base);
          if (key.second != ColumnType::B128) {
            auto m = std::find_if(maps.begin(), maps.end(), [&](const auto& e) { return e.first == key.second; });
            if (m == maps.end()) return ProverError::invariant("ev14");
            rows_of->map = m->second;
          }
          rows_of->next_row = key.first != 0;
          for (uint64_t i = 0; i < count; ++i) {
            const auto& list = range.lists[i];
            auto sw = std::find_if(list.begin(), list.end(), [&](const SlotWeights& s) { return s.key == key; });
            if (sw == list.end()) continue;
            const uint64_t j = range.first + i;
            check_index(j, streams.size());
            std::vector<SlotEntry> entries = slot_entries(*sw, *streams[j]);
            if (!entries.empty()) rows_of->sums.push_back({streams[j], std::move(entries)});
          }
          EvalItem item;
          item.deferred = std::move(rows_of);
          item.defer_rounds = std::min<uint64_t>(kDeferredRounds, table.row_vars);
          items.push_back(std::move(item));
          continue;
        }
        auto vec = std::find_if(typed.begin(), typed.end(), [&](const KeyedWeights& k) { return k.key == key; });
        if (vec == typed.end()) return ProverError::invariant("ev14");
        EvalItem item;
        par::resize_zeroed(item.b, rows);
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
      if (base != nullptr && !items.empty())
        if (Status st = deferred_round_dots(items); !st.ok()) return std::move(st).error();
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
          for (const EvalItem& item : items)
            lane.running_sum += item.deferred != nullptr ? item.round_dots[0] + item.round_dots[1]
                                                         : parallel_dot_product(item.a, item.b);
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
